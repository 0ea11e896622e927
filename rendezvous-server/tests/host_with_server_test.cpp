// The real host task registered with the real rendezvous server, reached by the test caller:
// the answer, relayed HTTP and HTTPS, a second host of the same PC, and the server killed and
// started again while the host is registered.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/tests/temp_data_env.h"
#include "rendezvous-server/tests/server_thread.h"
#include "stream-host/rendezvous/message_handling.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/identity.h"
#include "stream-host/tests/start/running_host.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/ports.h"
#include "testkit/process/child_environment.h"
#include "testkit/process/run_command.h"
#include "testkit/process_options.h"
#include "testkit/rendezvous/test_caller.h"
#include "testkit/rendezvous/test_pc.h"

extern char** environ;

namespace larkspool::rendezvous_server {
namespace {

namespace tk = testkit;
namespace sh = stream_host;
using namespace std::chrono_literals;

// What the host logs, its remote-access client among it, and the client's reports behind the lines.
class HostLog {
 public:
  core::Log log() const { return lines_.log(); }
  std::function<void(const sh::RemoteStatus&)> observer() {
    return [this](const sh::RemoteStatus& status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    };
  }
  std::size_t count(std::string_view part) const { return lines_.count(part); }
  // Reports of a kind whose text starts with `text` (the address, the reason).
  std::size_t reports(sh::RemoteStatus::Kind kind, std::string_view text = {}) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& status : statuses_) n += status.kind == kind && status.text.starts_with(text);
    return n;
  }
  // Registered, with the public address the server saw.
  std::size_t ready() const { return reports(sh::RemoteStatus::Kind::Ready, "127.0.0.1"); }

 private:
  testkit::CapturedLog lines_;
  mutable std::mutex mutex_;
  std::vector<sh::RemoteStatus> statuses_;
};

// The host's data folder is the one in `places`: two hosts on the same places are the same PC.
sh::StartOptions host_options(HostLog& log, std::uint16_t server_port, const core::DataPlaces& places) {
  sh::StartOptions options;
  options.settings = std::make_shared<core::SettingsStore>(places, log.log());
  options.data = places;
  options.seal = tk::environment_platform_options();
  options.rendezvous.endpoint = {"127.0.0.1", server_port};
  options.http_port = tk::free_port();
  options.https_port = tk::free_port();
  options.rtsp_port = tk::free_port();
  options.video_port = 0;
  options.control_port = 0;
  options.audio_port = 0;
  options.local_ip = asio::ip::make_address("127.0.0.1");
  options.rendezvous.observer = log.observer();
  // Reconnects come quickly, so a test sees them without waiting the program's own back-off.
  options.rendezvous.first_delay = 50ms;
  options.rendezvous.max_delay = 400ms;
  return options;
}

// Who the host of that data folder is, as its identity file holds it.
sh::HostIdentity stored_identity(const core::DataPlaces& places, const core::Log& log) {
  auto loaded = sh::load_or_create_host_identity(sh::host_state_dir(places), testkit::environment_platform_options(),
                                                 log);
  if (!loaded) throw std::runtime_error("the host's identity cannot be read");
  return std::move(*loaded);
}

// The id a host shows on its plain-HTTP server information.
std::optional<std::string> served_unique_id(std::uint16_t http_port) {
  auto info = tk::run_command(fmt::format("curl -s --max-time 20 http://127.0.0.1:{}/serverinfo", http_port));
  return tk::xml_element(info, "uniqueid");
}

constexpr std::string_view ready_line = "fuera de casa: listo; desde la calle este PC se ve como 127.0.0.1";

class HostWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.failure(), "");
    options_ = host_options(log_, server_.port(), temp_.places());
    host_.emplace(options_, log_.log());
    ASSERT_TRUE(host_->failure().empty()) << host_->failure();
    ASSERT_TRUE(tk::eventually([&] { return log_.ready() == 1; }));
    EXPECT_EQ(log_.count(ready_line), 1u);
  }
  void TearDown() override { host_.reset(); }
  sh::HostIdentity identity() { return stored_identity(temp_.places(), log_.log()); }
  std::string ident() { return sh::host_ident(identity().cert_der); }

  // A caller whose call the host has accepted.
  std::unique_ptr<tk::TestCaller> accepted_caller() {
    auto caller = tk::TestCaller::connect(server_.port());
    EXPECT_TRUE(caller.has_value());
    if (!caller) return nullptr;
    EXPECT_TRUE((*caller)->call(ident(), "Móvil de fuera", {{"public", "198.51.100.7", 40000, 40001, 40002}}));
    auto answer = (*caller)->wait_for("answer");
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      EXPECT_EQ(tk::json_member(*answer, "accept"), "true") << *answer;
    }
    return std::move(*caller);
  }

  testing::ServerThread server_;
  HostLog log_;
  core::test_support::TempPlaces temp_;  // the PC's data folder
  sh::StartOptions options_;
  std::optional<sh::testing::RunningHost> host_;
};

TEST_F(HostWithServer, ACallerIsAnsweredAndReachesTheServerInformationThroughAChannel) {
  EXPECT_EQ(host_->handle().public_address(), "127.0.0.1");
  EXPECT_TRUE(server_.logged(fmt::format("PC {} ({}) registered from 127.0.0.1", identity().unique_id, ident())));
  auto caller = accepted_caller();
  ASSERT_TRUE(caller);
  auto answer = *caller->wait_for("answer");
  EXPECT_EQ(tk::json_text_member(answer, "ident"), ident());
  EXPECT_NE(tk::json_member(answer, "candidates").find(R"("kind":"local")"), std::string::npos) << answer;
  EXPECT_EQ(
      log_.count("fuera de casa: llama «Móvil de fuera» con 1 candidatura(s): public 198.51.100.7:40000,40001,40002"),
      1u);

  auto relayed = caller->bridge(*options_.http_port);
  ASSERT_NE(relayed, 0);
  auto info = tk::run_command(fmt::format("curl -s --max-time 20 http://127.0.0.1:{}/serverinfo", relayed));
  EXPECT_EQ(tk::xml_element(info, "hostname"), host_->session_host().config->hostname) << info;
  EXPECT_FALSE(host_->session_host().config->hostname.empty());
}

TEST_F(HostWithServer, APairedClientsHttpsRequestTravelsThroughAChannelWithItsCertificate) {
  auto client = tk::GameStreamClient::create("AWAY", "Móvil de fuera");
  ASSERT_TRUE(client.has_value());
  auto attempt = client->start_pairing(*options_.http_port, tk::PairMode::Pin,
                                       std::string(sh::testing::running_host_pin));
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  ASSERT_TRUE(client->finish_pairing(*options_.http_port, *attempt).paired);

  auto caller = accepted_caller();
  ASSERT_TRUE(caller);
  auto relayed_https = caller->bridge(*options_.https_port);
  ASSERT_NE(relayed_https, 0);
  auto info = client->https_get(relayed_https, "/serverinfo");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_EQ(tk::xml_element(info->body, "PairStatus"), "1") << info->body;
  EXPECT_EQ(tk::xml_element(info->body, "hostname"), host_->session_host().config->hostname);
  // A client the host never paired gets no answer of a paired one over the same road.
  auto stranger = tk::GameStreamClient::create("STRANGER", "Otro");
  ASSERT_TRUE(stranger.has_value());
  auto refused = stranger->https_get(caller->bridge(*options_.https_port), "/serverinfo");
  EXPECT_TRUE(!refused.has_value() || tk::xml_element(refused->body, "PairStatus") != "1");
}

TEST_F(HostWithServer, ASecondHostOfTheSamePcTakesThePlaceAndGivesItBackWhenItLeaves) {
  HostLog second_log;
  auto options = host_options(second_log, server_.port(), temp_.places());
  std::optional<sh::testing::RunningHost> held(std::in_place, options, second_log.log());
  auto& second = *held;
  ASSERT_TRUE(second.failure().empty()) << second.failure();
  auto first_id = served_unique_id(*options_.http_port);
  ASSERT_TRUE(first_id.has_value());
  ASSERT_EQ(served_unique_id(*options.http_port), first_id);
  ASSERT_TRUE(tk::eventually([&] { return second_log.ready() == 1; }));
  ASSERT_TRUE(tk::eventually([&] {
    return log_.reports(sh::RemoteStatus::Kind::Offline, "otra conexión de este mismo PC ocupó el sitio") == 1;
  }));
  // A call reaches the newer one.
  auto caller = tk::TestCaller::connect(server_.port());
  ASSERT_TRUE(caller.has_value());
  ASSERT_TRUE((*caller)->call(ident(), "Ana"));
  ASSERT_TRUE((*caller)->wait_for("answer").has_value());
  EXPECT_EQ(second_log.count("fuera de casa: llama «Ana»"), 1u);
  EXPECT_EQ(log_.count("fuera de casa: llama «Ana»"), 0u);

  // The second going away gives the place back to the first, which is ready and called again.
  caller->reset();
  held.reset();
  ASSERT_TRUE(tk::eventually([&] { return log_.ready() == 2; }));
  auto again = accepted_caller();
  ASSERT_TRUE(again);
  EXPECT_EQ(log_.count("fuera de casa: llama «Móvil de fuera»"), 1u);
}

// The host's id is on its plain-HTTP server information and its certificate on its TLS port: an
// impostor with both, but not the key, is refused, and the host stays registered and callable.
TEST_F(HostWithServer, AnImpostorWithTheHostsIdAndCertificateIsRefusedAndCallsStillReachTheHost) {
  const auto identity = this->identity();
  tk::PcKey shown{nullptr, std::string(identity.cert_der.begin(), identity.cert_der.end()), ident()};
  ASSERT_EQ(tk::pc_tag(shown.cert_der), ident());
  auto own = tk::make_pc_key();
  ASSERT_TRUE(own.has_value());
  auto impostor = tk::TestPc::connect(server_.port());
  ASSERT_TRUE(impostor.has_value());
  ASSERT_TRUE((*impostor)->send_register(identity.unique_id, ident()));
  ASSERT_TRUE((*impostor)->prove(shown, *own, ident(), identity.unique_id).has_value());
  auto error = (*impostor)->wait_for("error");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(tk::json_text_member(*error, "why"), "the signature does not prove the certificate's key");
  EXPECT_TRUE((*impostor)->wait_ended());
  impostor->reset();

  auto caller = accepted_caller();
  ASSERT_TRUE(caller);
  EXPECT_EQ(log_.reports(sh::RemoteStatus::Kind::Offline), 0u);
  EXPECT_EQ(log_.ready(), 1u);
}

// The server as its own program, killed and started again on the same port.
class ServerProgram {
 public:
  explicit ServerProgram(std::uint16_t port) : port_(port) { start(); }
  ~ServerProgram() { kill(); }
  void start() {
    auto program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "larkspool-rendezvous").string();
    std::string listen = fmt::format("127.0.0.1:{}", port_);
    std::vector<char*> argv{program.data(), const_cast<char*>("--listen"), listen.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

TEST(HostWithServerProgram, AHostComesBackByItsOwnBackOffWhenTheServerIsKilledAndStartedAgain) {
  auto port = tk::free_port();
  ServerProgram server(port);
  HostLog log;
  core::test_support::TempPlaces temp;
  auto options = host_options(log, port, temp.places());
  sh::testing::RunningHost host(options, log.log());
  ASSERT_TRUE(host.failure().empty()) << host.failure();
  ASSERT_TRUE(tk::eventually([&] { return log.ready() == 1; }));
  auto ident = sh::host_ident(stored_identity(temp.places(), log.log()).cert_der);

  server.kill();
  ASSERT_TRUE(tk::eventually([&] { return log.reports(sh::RemoteStatus::Kind::Offline) >= 1; }));
  server.start();
  ASSERT_TRUE(tk::eventually([&] { return log.ready() == 2; }));
  auto caller = tk::TestCaller::connect(port);
  ASSERT_TRUE(caller.has_value());
  ASSERT_TRUE((*caller)->call(ident, "Ana"));
  auto answer = (*caller)->wait_for("answer");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(tk::json_member(*answer, "accept"), "true");
}

}  // namespace
}  // namespace larkspool::rendezvous_server
