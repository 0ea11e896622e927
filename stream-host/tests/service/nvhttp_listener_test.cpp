// The pairing service on real loopback listeners, driven by the GameStream test client, curl and
// openssl s_client.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "core/clocks/unix_clock.h"
#include "core/tests/temp_data_env.h"
#include "stream-host/service/display_list.h"
#include "stream-host/session/session_host.h"
#include "stream-host/start/host_start.h"
#include "stream-host/state/app_store.h"
#include "stream-host/state/identity.h"
#include "stream-host/tests/service/serverinfo_lines.h"
#include "stream-host/tests/temp_home.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/net/open_files.h"
#include "testkit/net/ports.h"
#include "testkit/net/socket_queues.h"
#include "testkit/process/run_command.h"
#include "testkit/process/spawn_checked.h"

namespace larkspool::stream_host {
namespace {

namespace fs = std::filesystem;
using testing::reply_lines;
using testing::serverinfo_lines;
using testkit::GameStreamClient;
using testkit::PairMode;

using testkit::run_command;

std::string hex32(char digit) { return std::string(32, digit); }

class LiveHost : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // Each test a data folder of its own, handed to the host: the stores a test fills never reach
    // the next one.
    options_.settings = std::make_shared<core::SettingsStore>(home_.places(), core::program_log());
    options_.data = home_.places();
    options_.blocking_pool = std::make_shared<core::BlockingPool>(2, core::program_log());
    options_.http_port = testkit::free_port();
    options_.https_port = testkit::free_port();
    options_.rtsp_port = 47999;
    options_.local_ip = asio::ip::make_address("127.0.0.1");
    options_.nvhttp.routes.pin_wait = std::chrono::seconds(20);
    options_.nvhttp.routes.admission_wait = std::chrono::seconds(20);
    // The emulated PC in this test's data folder, as the program's start hands its own.
    options_.nvhttp.routes.displays = system_display_source(testkit::emulated_pc({.data = home_.places()}));
    customize(options_);
    auto result = start(options_);
    ASSERT_TRUE(result.has_value()) << result.error().key << ": " << result.error().detail;
    host_.emplace(std::move(*result));
    collectors_.push_back(testkit::spawn_checked(io_, collect_server_events(std::move(host_->server_events))));
    collectors_.push_back(testkit::spawn_checked(io_, answer_pins(std::move(host_->pin_requests))));
  }

  void TearDown() override {
    if (host_) stop();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  virtual void customize(StartOptions&) {}

  StartResult start(StartOptions options) {
    // The commands the host sends its sessions are what these tests read.
    options.sessions = [this](SessionRuntimeArgs args) { return record_commands(std::move(args)); };
    // co_spawn hands back default-constructible values only.
    auto run = [options = std::move(options)]() -> asio::awaitable<std::optional<StartResult>> {
      auto starting = start_streaming_host(options, core::program_log());
      co_return co_await std::move(starting);
    };
    return std::move(*asio::co_spawn(io_, run(), asio::use_future).get());
  }

  void stop() {
    auto host = std::move(*host_);
    host_.reset();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (auto& task : host.tasks) {
            task->abort();
            co_await task->join();
          }
          host.handle->shut_down();
          if (host.session_runtime) co_await host.session_runtime->join();
        },
        asio::use_future)
        .get();
  }

  asio::awaitable<void> record_commands(SessionRuntimeArgs args) {
    {
      std::lock_guard lock(mutex_);
      session_host_ = args.host;
    }
    changed_.notify_all();
    while (auto command = co_await args.commands.recv()) {
      if (std::holds_alternative<SessionCommand::Shutdown>(command->value)) co_return;
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(*command));
      }
      changed_.notify_all();
    }
  }

  asio::awaitable<void> collect_server_events(ServerEventReceiver events) {
    while (auto event = co_await events.recv()) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(*event));
      changed_.notify_all();
    }
  }

  // The person at the PC types the PIN the test chose for the next request, or, while the test
  // holds PINs, leaves the request waiting.
  asio::awaitable<void> answer_pins(PinRequestReceiver requests) {
    while (auto request = co_await requests.recv()) {
      std::string pin;
      {
        std::lock_guard lock(mutex_);
        pin_names_.push_back(request->device_name);
        if (hold_pins_) {
          held_pins_.push_back(std::move(*request));
          changed_.notify_all();
          continue;
        }
        pin = typed_pin_;
      }
      request->reply.send(pin);
    }
  }

  // Waits for what the host reports (events, PIN requests, session commands) to satisfy `done`,
  // at most `limit`.
  template <class Done>
  bool wait_for_report(std::chrono::steady_clock::duration limit, Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }

  bool has_note_containing(const std::string& part) const {
    return std::any_of(events_.begin(), events_.end(), [&](const ServerEvent& e) {
      auto* note = std::get_if<ServerEvent::Note>(&e.value);
      return note != nullptr && note->text.find(part) != std::string::npos;
    });
  }

  template <class T>
  std::size_t count_events() {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(),
                         [](const ServerEvent& e) { return std::holds_alternative<T>(e.value); });
  }

  // Waits until the collector holds at least n events of that kind.
  template <class T>
  bool collected(std::size_t n) {
    return wait_for_report(testkit::wait_guard, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const ServerEvent& e) {
               return std::holds_alternative<T>(e.value);
             })) >= n;
    });
  }

  // Events reach the collector through one channel in the order they are sent. One more request
  // is served and its event awaited: what a finished exchange had sent by then is in.
  void settle_events() {
    auto marker = fmt::format("SETTLE{}", ++settles_);
    auto reply = plain_request(http(), fmt::format("GET /serverinfo?uniqueid={} HTTP/1.1\r\n\r\n", marker));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(wait_for_report(testkit::wait_guard, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const ServerEvent& e) {
        auto* served = std::get_if<ServerEvent::RequestServed>(&e.value);
        return served != nullptr && served->uniqueid == marker;
      });
    })) << "the marker request was never reported";
  }

  GameStreamClient paired_client(const std::string& uniqueid, std::map<std::string, std::string> extra = {}) {
    auto client = GameStreamClient::create(uniqueid, "Phone " + uniqueid);
    EXPECT_TRUE(client.has_value());
    client->set_pair_parameters(std::move(extra));
    {
      std::lock_guard lock(mutex_);
      typed_pin_ = "5310";
    }
    auto attempt = client->start_pairing(http(), PairMode::Pin, "5310");
    if (!attempt) {
      ADD_FAILURE() << attempt.error().detail;
      return std::move(*client);
    }
    auto outcome = client->finish_pairing(http(), *attempt);
    EXPECT_TRUE(outcome.paired) << outcome.stage << " " << outcome.status.code;
    return std::move(*client);
  }

  void set_trusted(const std::string& uniqueid) { ASSERT_TRUE(host_->handle->set_client_trust(uniqueid, true)); }

  // One request on its own connection, the whole response read.
  static std::string plain_request(std::uint16_t port, std::string_view request) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(socket, asio::buffer(request));
    std::string response;
    asio::error_code ec;
    asio::read(socket, asio::dynamic_buffer(response), ec);
    return response;
  }

  // What a paired client sees that others do not: its pairing, the MAC and the public address.
  std::vector<std::string> paired_lines() {
    return {"<PairStatus>1", "<mac>" + session_host().config->mac, "<LsPublicIp>" + host_->handle->public_address()};
  }

  std::uint16_t http() const { return *options_.http_port; }
  std::uint16_t https() const { return *options_.https_port; }
  // What the start handed the sessions: the host's configuration, paired clients and input switches.
  const SessionHost& session_host() {
    if (!wait_for_report(testkit::wait_guard, [&] { return session_host_ != nullptr; }))
      throw std::runtime_error("the sessions never started");
    std::lock_guard lock(mutex_);
    return *session_host_;
  }
  const HostConfig& config() { return *session_host().config; }
  // Who the host is, as its identity file holds it.
  HostIdentity identity() {
    auto loaded = load_or_create_host_identity(host_state_dir(*options_.data), core::program_log());
    if (!loaded) throw std::runtime_error("the host's identity cannot be read");
    return std::move(*loaded);
  }
  // The attempt of the admission listed for that client; 0 when none is listed.
  std::uint64_t listed_attempt(std::string_view uniqueid, std::string_view from = {}) {
    for (const auto& v : host_->handle->waiting_admissions())
      if (v.uniqueid == uniqueid && (from.empty() || v.from == from)) return v.attempt;
    return 0;
  }

  core::test_support::TempPlaces home_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  StartOptions options_;
  std::optional<StartedHost> host_;
  std::vector<std::future<void>> collectors_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int settles_ = 0;
  std::vector<ServerEvent> events_;
  std::vector<SessionCommand> commands_;
  std::string typed_pin_;
  std::vector<std::string> pin_names_;
  bool hold_pins_ = false;
  std::vector<PinRequest> held_pins_;
  std::shared_ptr<const SessionHost> session_host_;
};

// A hand edit of config.ini made while the program runs reaches the running host's input switches,
// read again off the runtime, and goes to the session runtime as the command a page's change sends.
TEST_F(LiveHost, AHandEditOfTheInputSwitchesReachesTheRunningHost) {
  auto& switches = *session_host().input_switches;
  ASSERT_TRUE(switches.read().keyboard);
  auto settings = options_.settings->load();
  settings.host_input_keyboard = false;
  ASSERT_TRUE(options_.settings->save(settings).has_value());
  EXPECT_TRUE(testkit::eventually([&] { return !switches.read().keyboard; }));
  auto keyboard_off = [](const SessionCommand& command) {
    auto* change = std::get_if<SessionCommand::InputSwitchesChange>(&command.value);
    return change && change->allowed == stream_contract::InputAllow{.keyboard = false};
  };
  std::unique_lock lock(mutex_);
  EXPECT_TRUE(
      changed_.wait_for(lock, testkit::wait_guard, [&] { return std::ranges::any_of(commands_, keyboard_off); }));
}

TEST_F(LiveHost, ServerInfoOverCurlListsTheElementsInOrder) {
  auto body = run_command(fmt::format("curl -s http://127.0.0.1:{}/serverinfo", http()));
  EXPECT_EQ(reply_lines(body), serverinfo_lines(config(), identity()));
  EXPECT_EQ(config().https_port, https());
  EXPECT_EQ(config().http_port, http());

  auto applist = run_command(fmt::format("curl -s -i http://127.0.0.1:{}/applist", http()));
  EXPECT_TRUE(applist.starts_with("HTTP/1.1 200 OK\r\n")) << applist;
  EXPECT_NE(applist.find("status_code=\"401\" status_message=\"The client is not authorized. Certificate verification "
                         "failed.\""),
            std::string::npos);
}

TEST_F(LiveHost, PinPairingOpensTheHttpsRoutes) {
  auto client = paired_client("0123456789ABCDEF", {{"larkname", "  Sala\tde  estar "}});
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(pin_names_, std::vector<std::string>{"Sala de estar"});
  }
  auto applist = client.https_get(https(), "/applist?uniqueid=0123456789ABCDEF");
  ASSERT_TRUE(applist.has_value()) << applist.error().detail;
  EXPECT_EQ(applist->content_type, "text/xml");
  EXPECT_NE(
      applist->body.find(
          "<root status_code=\"200\"><App><IsHdrSupported>0</IsHdrSupported><AppTitle>Desktop</AppTitle><ID>1</ID></App>"),
      std::string::npos)
      << applist->body;

  auto info = client.https_get(https(), "/serverinfo");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(reply_lines(info->body), serverinfo_lines(config(), identity(), paired_lines()));
  auto challenge = client.https_get(https(), "/pair?uniqueid=0123456789ABCDEF&phrase=pairchallenge");
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(testkit::xml_element(challenge->body, "paired"), "1");

  // Over plain HTTP the host cannot see whose uniqueid it is.
  auto plain = client.http_get(http(), "/pair?uniqueid=0123456789ABCDEF&phrase=pairchallenge");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(testkit::xml_element(plain->body, "paired"), "0");
  auto file = testing::read_all(config().paired_path);
  EXPECT_NE(file.find("\"0123456789ABCDEF\": {"), std::string::npos) << file;
  EXPECT_NE(file.find("\"device_name\": \"Sala de estar\""), std::string::npos);
}

TEST_F(LiveHost, OnlyAClientsOwnCertificateUnpairsIt) {
  auto own = paired_client("OWN");
  auto other = paired_client("OTHER");
  const auto& file = config().paired_path;
  const std::string before = testing::read_all(file);
  ASSERT_NE(before.find("\"OWN\""), std::string::npos);

  auto plain = own.http_get(http(), "/unpair?uniqueid=OWN");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(testkit::xml_root_status(plain->body)->code, 401);
  EXPECT_EQ(testing::read_all(file), before);
  auto stranger = other.https_get(https(), "/unpair?uniqueid=OWN");
  ASSERT_TRUE(stranger.has_value());
  EXPECT_EQ(testkit::xml_root_status(stranger->body)->code, 401);
  EXPECT_EQ(testing::read_all(file), before);

  auto itself = own.https_get(https(), "/unpair?uniqueid=OWN");
  ASSERT_TRUE(itself.has_value());
  EXPECT_EQ(testkit::xml_root_status(itself->body)->code, 200);
  auto after = testing::read_all(file);
  EXPECT_EQ(after.find("\"OWN\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"OTHER\""), std::string::npos) << after;
  EXPECT_FALSE(own.https_get(https(), "/applist").has_value());  // its handshake is refused now
  EXPECT_TRUE(other.https_get(https(), "/applist").has_value());
}

// paired.json cannot be replaced (its temporary file cannot be made, as on a full disk): a
// pairing or an unpairing the next start would not see is answered as a failure, and the list
// in memory stays the one on disk.
TEST_F(LiveHost, PairingAndUnpairingThatCannotBeSavedAreFailures) {
  auto own = paired_client("OWN");
  const auto& file = config().paired_path;
  const std::string before = testing::read_all(file);
  auto blocker = fs::path(file).replace_extension("json.tmp");
  ASSERT_TRUE(fs::create_directory(blocker));
  auto memory_is_disk = [&] {
    return session_host().paired->read([](const PairedClients& c) { return c; }) ==
           std::optional<PairedClients>(load_paired_clients(file, core::program_log()));
  };

  auto client = GameStreamClient::create("NEW", "Phone NEW");
  ASSERT_TRUE(client.has_value());
  auto attempt = client->start_pairing(http(), PairMode::Pin, "5310");
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  auto refused = client->finish_pairing(http(), *attempt);
  EXPECT_FALSE(refused.paired);
  EXPECT_EQ(refused.stage, "clientpairingsecret");
  EXPECT_EQ(refused.status.code, 500);
  EXPECT_EQ(refused.status.message, "The host could not save the pairing");
  EXPECT_FALSE(session_host().paired->is_unique_id_paired("NEW"));
  EXPECT_EQ(testing::read_all(file), before);
  EXPECT_TRUE(memory_is_disk());
  EXPECT_FALSE(client->https_get(https(), "/applist").has_value());

  auto kept = own.https_get(https(), "/unpair?uniqueid=OWN");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(testkit::xml_root_status(kept->body)->code, 500);
  EXPECT_EQ(testkit::xml_element(kept->body, "paired"), std::nullopt);
  EXPECT_TRUE(session_host().paired->is_unique_id_paired("OWN"));
  EXPECT_EQ(testing::read_all(file), before);
  EXPECT_TRUE(memory_is_disk());
  EXPECT_TRUE(own.https_get(https(), "/applist").has_value());

  // Once the file can be written both go through; the failed attempt left the slot free.
  fs::remove(blocker);
  auto again = client->start_pairing(http(), PairMode::Pin, "5310");
  ASSERT_TRUE(again.has_value()) << again.error().detail;
  EXPECT_TRUE(client->finish_pairing(http(), *again).paired);
  auto gone = own.https_get(https(), "/unpair?uniqueid=OWN");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(testkit::xml_root_status(gone->body)->code, 200);
  EXPECT_TRUE(session_host().paired->is_unique_id_paired("NEW"));
  EXPECT_FALSE(session_host().paired->is_unique_id_paired("OWN"));
  EXPECT_TRUE(memory_is_disk());
}

TEST_F(LiveHost, AClientThatHangsUpDuringThePinWaitFreesItsPlace) {
  auto settings = options_.nvhttp.routes.displays.virtual_driver_file;
  fs::create_directories(settings.parent_path());
  testing::write_all(settings, "<vdd_settings>\n    <resolutions>\n    </resolutions>\n</vdd_settings>\n");
  {
    std::lock_guard lock(mutex_);
    hold_pins_ = true;
  }
  auto quitter = GameStreamClient::create("QUITTER", "Se cansa");
  ASSERT_TRUE(quitter.has_value());
  quitter->set_pair_parameters({{"x-ls-native", "3840x2160"}});
  auto open = quitter->send_getservercert(http());
  ASSERT_TRUE(open.has_value()) << open.error().detail;
  ASSERT_TRUE(wait_for_report(testkit::wait_guard, [&] { return !held_pins_.empty(); }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(held_pins_.front().uniqueid, "QUITTER");
  }
  EXPECT_TRUE(host_->handle->sweep_pairing_attempts(std::chrono::steady_clock::now()));  // its attempt waits

  open->hang_up();
  ASSERT_TRUE(wait_for_report(testkit::wait_guard, [&] { return has_note_containing("HTTP /pair"); }));
  EXPECT_FALSE(host_->handle->sweep_pairing_attempts(std::chrono::steady_clock::now()));  // no attempt is left
  {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(held_pins_.front().reply.send(std::string("5310")));  // nobody waits for it any more
    hold_pins_ = false;
  }

  // The next client pairs at once, and only its size, from a pairing that completed, is added.
  paired_client("NEXT", {{"x-ls-native", "2560x1440"}});
  auto text = testing::read_all(settings);
  EXPECT_NE(text.find("<width>2560</width><height>1440</height>"), std::string::npos) << text;
  EXPECT_EQ(text.find("3840"), std::string::npos) << text;
}

TEST_F(LiveHost, WrongPinIsRefusedAtTheLastStep) {
  auto client = GameStreamClient::create("AAAA", "TV");
  ASSERT_TRUE(client.has_value());
  {
    std::lock_guard lock(mutex_);
    typed_pin_ = "1111";
  }
  auto attempt = client->start_pairing(http(), PairMode::Pin, "2222");
  ASSERT_TRUE(attempt.has_value());
  auto outcome = client->finish_pairing(http(), *attempt);
  EXPECT_FALSE(outcome.paired);
  EXPECT_FALSE(outcome.host_verified);
  EXPECT_EQ(outcome.stage, "clientpairingsecret");
  EXPECT_EQ(outcome.status.code, 401);
  EXPECT_EQ(outcome.status.message, "Incorrect PIN");
  EXPECT_FALSE(client->https_get(https(), "/applist").has_value());
  // The host task hears that the PIN typed did not match.
  ASSERT_TRUE(collected<ServerEvent::PairingEnded>(1));
  std::lock_guard lock(mutex_);
  for (const auto& e : events_) {
    if (auto* ended = std::get_if<ServerEvent::PairingEnded>(&e.value)) {
      EXPECT_FALSE(ended->paired);
      EXPECT_TRUE(ended->typed_pin);
      EXPECT_EQ(ended->device_name, "TV");
      EXPECT_EQ(ended->from, "127.0.0.1");
    }
  }
}

// A standard client checks the host's answer to its second step against its own PIN and stops
// there when they differ, saying so with an /unpair or with nothing: the attempt ends either way,
// reported as a PIN that did not match, and the same client may ask again at once.
TEST_F(LiveHost, AClientThatStopsAfterAPinThatDidNotMatchEndsItsAttempt) {
  for (auto stop : {testkit::OnMismatch::Unpair, testkit::OnMismatch::Stop}) {
    bool unpairs = stop == testkit::OnMismatch::Unpair;
    SCOPED_TRACE(unpairs ? "unpairs" : "stops");
    auto client = GameStreamClient::create(unpairs ? "UNPAIRS" : "STOPS", "TV");
    ASSERT_TRUE(client.has_value());
    client->set_on_mismatch(stop);
    {
      std::lock_guard lock(mutex_);
      typed_pin_ = "1111";
    }
    auto before = count_events<ServerEvent::PairingEnded>();
    auto attempt = client->start_pairing(http(), PairMode::Pin, "2222");
    ASSERT_TRUE(attempt.has_value());
    auto outcome = client->finish_pairing(http(), *attempt);
    EXPECT_FALSE(outcome.paired);
    EXPECT_FALSE(outcome.host_verified);
    EXPECT_EQ(outcome.stage, "serverchallengeresp");
    if (unpairs) {
      EXPECT_TRUE(collected<ServerEvent::PairingEnded>(before + 1));
    } else {
      // Silent: the host task's look at the attempts ends it once its steps stop.
      EXPECT_EQ(count_events<ServerEvent::PairingEnded>(), before);
      ASSERT_TRUE(testkit::eventually([&] {
        return !host_->handle->sweep_pairing_attempts(std::chrono::steady_clock::now() + pairing_step_grace);
      }));
      EXPECT_TRUE(collected<ServerEvent::PairingEnded>(before + 1));
    }
    // Asked again with the right PIN, it pairs.
    {
      std::lock_guard lock(mutex_);
      typed_pin_ = "2222";
    }
    auto again = client->start_pairing(http(), PairMode::Pin, "2222");
    ASSERT_TRUE(again.has_value()) << again.error().detail;
    auto paired = client->finish_pairing(http(), *again);
    EXPECT_TRUE(paired.paired) << paired.stage << " " << paired.status.code;
  }
}

TEST_F(LiveHost, OpensslWithAnUnpairedCertificateFailsTheHandshake) {
  auto paired = paired_client("PAIRED");
  auto stranger = GameStreamClient::create("STRANGER", "Intruso");
  ASSERT_TRUE(stranger.has_value());
  testing::TempFolder files;
  auto cert = (files.path() / "c.pem").string(), key = (files.path() / "k.pem").string();
  ASSERT_TRUE(stranger->write_pem_files(cert, key).has_value());

  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    auto output = run_command(fmt::format(
        "printf 'GET /applist HTTP/1.1\\r\\n\\r\\n' | timeout 20 openssl s_client {} -connect 127.0.0.1:{} -cert {} -key {} "
        "-ign_eof 2>&1",
        version, https(), cert, key));
    EXPECT_EQ(output.find("status_code"), std::string::npos) << output;
    EXPECT_NE(output.find("alert"), std::string::npos) << output;
  }
  // Every refusal is reported, once: the verifier's rejection, then the failed handshake.
  EXPECT_TRUE(collected<ServerEvent::TlsHandshakeFailed>(2));
  settle_events();
  EXPECT_EQ(count_events<ServerEvent::TlsHandshakeFailed>(), 2u);
  EXPECT_EQ(count_events<ServerEvent::CertificateRejected>(), 2u);
  {
    std::lock_guard lock(mutex_);
    for (const auto& event : events_) {
      if (auto* rejected = std::get_if<ServerEvent::CertificateRejected>(&event.value)) {
        EXPECT_EQ(rejected->paired_fingerprints, std::vector<std::string>{cert_fingerprint16(paired.cert_der())});
      }
    }
  }

  // The paired certificate passes with the same tools.
  auto paired_cert = (files.path() / "pc.pem").string(), paired_key = (files.path() / "pk.pem").string();
  ASSERT_TRUE(paired.write_pem_files(paired_cert, paired_key).has_value());
  auto output = run_command(
      fmt::format("curl -sk --cert {} --key {} https://127.0.0.1:{}/applist", paired_cert, paired_key, https()));
  EXPECT_NE(output.find("<AppTitle>Desktop</AppTitle>"), std::string::npos) << output;
}

TEST_F(LiveHost, AClientWithoutACertificateIsRefused) {
  auto output = run_command(fmt::format("curl -sk https://127.0.0.1:{}/serverinfo; echo \" exit=$?\"", https()));
  EXPECT_EQ(output.find("status_code"), std::string::npos) << output;
  // A rejection would have been reported during the handshake, before its failure.
  EXPECT_TRUE(collected<ServerEvent::TlsHandshakeFailed>(1));
  settle_events();
  EXPECT_EQ(count_events<ServerEvent::TlsHandshakeFailed>(), 1u);
  EXPECT_EQ(count_events<ServerEvent::CertificateRejected>(), 0u);
}

TEST_F(LiveHost, ConfirmationCodeAdmittedByATrustedDevice) {
  auto trusted = paired_client("TRUSTED");
  set_trusted("TRUSTED");
  auto newcomer = GameStreamClient::create("NEWCOMER", "Tablet & co");
  ASSERT_TRUE(newcomer.has_value());
  newcomer->set_pair_parameters({{"larkid", "device-key-newcomer"}});
  auto attempt = newcomer->start_pairing(http(), PairMode::ConfirmationCode);
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  EXPECT_FALSE(attempt->rebound);
  auto finishing = std::async(std::launch::async, [&] { return newcomer->finish_pairing(http(), *attempt); });

  auto pending = trusted.https_get(https(), "/pending");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(testkit::xml_element(pending->body, "waiting"), "1") << pending->body;
  EXPECT_EQ(testkit::xml_element(pending->body, "code"), attempt->pin);
  EXPECT_EQ(testkit::xml_element(pending->body, "devicename"), "Tablet &amp; co");
  EXPECT_EQ(testkit::xml_element(pending->body, "from"), "127.0.0.1");

  auto decided = trusted.https_get(https(), "/decide?uniqueid=NEWCOMER&accept=1");
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(testkit::xml_element(decided->body, "decided"), "1");
  auto outcome = finishing.get();
  EXPECT_TRUE(outcome.paired) << outcome.stage << " " << outcome.status.code;
  EXPECT_TRUE(outcome.host_verified);
  EXPECT_TRUE(newcomer->https_get(https(), "/applist").has_value());

  auto again = trusted.https_get(https(), "/decide?uniqueid=NEWCOMER&accept=1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(testkit::xml_root_status(again->body)->code, 409);
}

TEST_F(LiveHost, AnUntrustedDeviceMayNotLetOthersIn) {
  auto paired = paired_client("PLAIN");
  auto pending = paired.https_get(https(), "/pending");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(testkit::xml_root_status(pending->body)->code, 403);
  auto plain = paired.http_get(http(), "/pending");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(testkit::xml_root_status(plain->body)->code, 401);
}

TEST_F(LiveHost, ARefusedNewcomerHearsThePersonSaidNo) {
  auto trusted = paired_client("TRUSTED");
  set_trusted("TRUSTED");
  auto newcomer = GameStreamClient::create("NOPE", "Nope");
  ASSERT_TRUE(newcomer.has_value());
  auto attempt = newcomer->start_pairing(http(), PairMode::ConfirmationCode);
  ASSERT_TRUE(attempt.has_value());
  auto finishing = std::async(std::launch::async, [&] { return newcomer->finish_pairing(http(), *attempt); });
  // The newcomer is listed for the person: now refuse (its waiting step hears it, or takes it when it comes).
  ASSERT_NE(listed_attempt("NOPE"), 0u);
  auto decided = trusted.https_get(https(), "/decide?uniqueid=NOPE&accept=yes");
  ASSERT_TRUE(decided.has_value());
  auto outcome = finishing.get();
  EXPECT_FALSE(outcome.paired);
  EXPECT_EQ(outcome.status.code, 403);
  EXPECT_EQ(outcome.status.message, "The person said no");
}

// Confirmation-code admissions wait together, one per address: each is listed (name, address,
// time, code) for the page and trusted devices, and decided alone by its attempt. A refused
// stranger coming back from its home address with a new certificate and uniqueid is held back
// there, and so is anyone else asking from that address for a while; the user's client is never
// answered busy while its attempt is shown; a stranger sending the user's uniqueid from elsewhere
// is told apart by the attempt.
enum class By { Page, Trusted, TrustedNamingTheAttempt };
struct Knock {
  const char* who;       // the test's name for the client (a new certificate for each knock)
  const char* uniqueid;  // what it sends
  const char* from;
  bool held = false;  // refused at its first request: its address is held back after a refusal
};
struct Say {
  const char* who;
  By by;
  bool yes;
};
struct AdmissionRow {
  const char* what;
  std::vector<Knock> knocks;
  std::vector<Say> says;
  std::vector<Knock> then_knocks;  // after those answers
  std::vector<Say> then_says;
  std::vector<const char*> admitted;  // who pairs; the entries after are theirs (and the sofa's) alone
};

class AdmittingHost : public LiveHost {
 protected:
  struct Waiting {
    GameStreamClient client;
    std::string uniqueid;
    std::string from;
    std::uint64_t attempt = 0;
    std::future<testkit::PairOutcome> finishing;
    bool answered = false;
  };

  void customize(StartOptions& options) override { options.nvhttp.routes.admission_wait = std::chrono::seconds(90); }

  // The number of the attempt of that client once its first step waits for the person.
  std::uint64_t awaiting_attempt(const std::string& uniqueid, const std::string& from) {
    std::uint64_t number = 0;
    EXPECT_TRUE(testkit::eventually([&] {
      number = listed_attempt(uniqueid, from);
      return number != 0;
    }));
    return number;
  }

  void knock(const Knock& k, int n, std::map<std::string, Waiting>& waiting) {
    SCOPED_TRACE(k.who);
    auto uniqueid = fmt::format("{}{}", k.uniqueid, n);
    auto client = GameStreamClient::create(uniqueid, k.who);
    ASSERT_TRUE(client.has_value());
    client->set_source_address(asio::ip::make_address(k.from));
    auto attempt = client->start_pairing(http(), PairMode::ConfirmationCode);
    if (k.held) {
      ASSERT_FALSE(attempt.has_value());
      EXPECT_NE(attempt.error().detail.find("403"), std::string::npos) << attempt.error().detail;
      EXPECT_FALSE(std::ranges::any_of(host_->handle->waiting_admissions(),
                                       [&](const PendingAdmissionView& v) { return v.from == k.from; }));
      return;
    }
    // Never answered busy: every attempt here comes from an address that holds no place.
    ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
    auto& entry = waiting.emplace(k.who, Waiting{std::move(*client), uniqueid, k.from, 0, {}}).first->second;
    entry.finishing = std::async(std::launch::async, [&entry, attempt = *attempt, this] {
      return entry.client.finish_pairing(http(), attempt);
    });
    entry.attempt = awaiting_attempt(uniqueid, k.from);
    // Listed for the person with its address, time and code, in the order they came.
    auto listed = host_->handle->waiting_admissions();
    auto found = std::ranges::find_if(listed,
                                      [&](const PendingAdmissionView& v) { return v.attempt == entry.attempt; });
    ASSERT_NE(found, listed.end());
    EXPECT_EQ(found->from, k.from);
    EXPECT_EQ(found->code, attempt->pin);
    EXPECT_EQ(found->device_name, k.who);
    EXPECT_NEAR(static_cast<double>(found->since), static_cast<double>(core::unix_now()), 60.0);
    EXPECT_EQ(found, listed.end() - 1);
  }

  void say(const Say& s, GameStreamClient& sofa, std::map<std::string, Waiting>& waiting) {
    SCOPED_TRACE(s.who);
    auto& entry = waiting.at(s.who);
    entry.answered = true;
    switch (s.by) {
      case By::Page: EXPECT_TRUE(host_->handle->decide_admission(entry.attempt, s.yes)); break;
      case By::Trusted:
      case By::TrustedNamingTheAttempt: {
        auto attempt = s.by == By::Trusted ? std::string() : fmt::format("&attempt={}", entry.attempt);
        auto decided = sofa.https_get(
            https(), fmt::format("/decide?uniqueid={}{}&accept={}", entry.uniqueid, attempt, s.yes ? "1" : "0"));
        ASSERT_TRUE(decided.has_value());
        EXPECT_EQ(testkit::xml_element(decided->body, "decided"), "1") << decided->body;
        break;
      }
    }
    // The others still wait, listed.
    for (const auto& [who, other] : waiting) {
      if (!other.answered) {
        auto listed = host_->handle->waiting_admissions();
        EXPECT_TRUE(std::ranges::any_of(listed, [&](const auto& v) { return v.attempt == other.attempt; })) << who;
      }
    }
  }

  void run_row(const AdmissionRow& row, int n) {
    SCOPED_TRACE(row.what);
    auto sofa_id = fmt::format("SOFA{}", n);
    auto sofa = paired_client(sofa_id);
    set_trusted(sofa_id);
    std::map<std::string, Waiting> waiting;
    for (const auto& k : row.knocks) knock(k, n, waiting);
    // Several under one uniqueid: a trusted device that names no attempt decides none of them.
    for (const auto& [who, entry] : waiting) {
      auto same = std::ranges::count_if(waiting, [&](const auto& w) { return w.second.uniqueid == entry.uniqueid; });
      if (same < 2) continue;
      auto decided = sofa.https_get(https(), fmt::format("/decide?uniqueid={}&accept=1", entry.uniqueid));
      ASSERT_TRUE(decided.has_value());
      EXPECT_EQ(testkit::xml_element(decided->body, "decided"), "0");
    }
    for (const auto& s : row.says) say(s, sofa, waiting);
    for (const auto& k : row.then_knocks) knock(k, n, waiting);
    for (const auto& s : row.then_says) say(s, sofa, waiting);

    std::map<std::string, testkit::PairOutcome> outcomes;
    for (auto& [who, entry] : waiting) outcomes.emplace(who, entry.finishing.get());
    auto file = testing::read_all(config().paired_path);
    for (auto& [who, entry] : waiting) {
      SCOPED_TRACE(who);
      bool admitted = std::ranges::any_of(row.admitted, [&](const char* a) { return who == a; });
      const auto& outcome = outcomes.at(who);
      EXPECT_EQ(outcome.paired, admitted) << outcome.stage << " " << outcome.status.code;
      if (!admitted) {
        EXPECT_EQ(outcome.status.message, std::optional<std::string>("The person said no"));
      }
      // Its certificate passes the handshake only when it was let in.
      EXPECT_EQ(entry.client.https_get(https(), "/applist").has_value(), admitted);
      bool some_admitted_shares_it = std::ranges::any_of(
          row.admitted, [&](const char* a) { return waiting.at(a).uniqueid == entry.uniqueid; });
      EXPECT_EQ(file.find("\"" + entry.uniqueid + "\"") != std::string::npos, some_admitted_shares_it) << file;
    }
    EXPECT_TRUE(host_->handle->waiting_admissions().empty());
    EXPECT_TRUE(sofa.https_get(https(), "/applist").has_value());
  }
};

TEST_F(AdmittingHost, AdmissionsWaitTogetherAndEachIsDecidedAlone) {
  const AdmissionRow rows[] = {
      {"a stranger and the user's client wait together; the page refuses one, a trusted device admits the other",
       {{"stranger", "STRANGER", "127.0.0.66"}, {"user", "USER", "127.0.0.50"}},
       {{"stranger", By::Page, false}, {"user", By::Trusted, true}},
       {},
       {},
       {"user"}},
      {"a refused stranger comes back from its address with a new certificate and uniqueid",
       {{"user", "USER", "127.0.0.50"}, {"stranger", "STRANGER", "127.0.0.67"}},
       {{"stranger", By::Trusted, false}},
       {{"stranger again", "OTHER", "127.0.0.67", true}},
       {{"user", By::Page, true}},
       {"user"}},
      {"a stranger sends the user's uniqueid from another address: decided by the attempt",
       {{"user", "USER", "127.0.0.50"}, {"stranger", "USER", "127.0.0.68"}},
       {{"stranger", By::TrustedNamingTheAttempt, false}, {"user", By::TrustedNamingTheAttempt, true}},
       {},
       {},
       {"user"}},
      {"a client asking from a refused stranger's home address is held back too",
       {{"stranger", "STRANGER", "127.0.0.69"}},
       {{"stranger", By::Page, false}},
       {{"user", "USER", "127.0.0.69", true}},
       {},
       {}},
      {"two clients admitted, one by each",
       {{"tablet", "TABLET", "127.0.0.51"}, {"tv", "TV", "127.0.0.52"}},
       {{"tv", By::Page, true}, {"tablet", By::Trusted, true}},
       {},
       {},
       {"tablet", "tv"}},
  };
  int n = 0;
  for (const auto& row : rows) run_row(row, n++);
}

// A device key is sent in the clear with every request of the phone: it proves nothing. A client
// that sends a paired device's key, from a home address or not, waits for a person like any
// newcomer (on the page or a trusted device), shown as what it claims. Let in, it starts
// untrusted, and the paired device stays until the person says on the page which goes.
enum class Answer { Nobody, PageNo, PageYes, TrustedNo, TrustedYes };
struct ClaimRow {
  const char* what;
  bool phone_key;  // the newcomer sends the paired phone's device key (else one of its own)
  const char* from;
  Answer answer;
  bool admitted;
};

class ClaimingHost : public LiveHost {
 protected:
  // Pairs a phone (trusted, with its device key), then runs the newcomer of the row against it and
  // checks who is paired afterwards.
  void run_row(const ClaimRow& row, int n) {
    SCOPED_TRACE(row.what);
    auto phone_id = fmt::format("PHONE000{}", n);
    auto key = fmt::format("PHONEDEVICEKEY0{}", n);
    auto phone = paired_client(phone_id, {{"larkid", key}, {"larkname", "Phone"}});
    set_trusted(phone_id);
    auto sofa = paired_client(fmt::format("SOFA{}", n));
    set_trusted(fmt::format("SOFA{}", n));

    auto stranger = GameStreamClient::create(fmt::format("STRANGER{}", n), "Salón");
    ASSERT_TRUE(stranger.has_value());
    stranger->set_source_address(asio::ip::make_address(row.from));
    stranger->set_pair_parameters({{"larkid", row.phone_key ? key : fmt::format("OWNDEVICEKEY0{}", n)}});
    auto attempt = stranger->start_pairing(http(), PairMode::ConfirmationCode);
    ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
    EXPECT_FALSE(attempt->rebound);  // LsRebound 0: an ordinary wait
    auto snapshot = host_->handle->waiting_admissions();
    ASSERT_EQ(snapshot.size(), 1u);
    auto waiting = &snapshot.front();
    EXPECT_EQ(waiting->device_name, "Salón");
    EXPECT_EQ(waiting->from, row.from);
    EXPECT_EQ(waiting->code, attempt->pin);
    EXPECT_EQ(waiting->claims, row.phone_key ? "Phone" : "");
    auto pending = sofa.https_get(https(), "/pending");
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(testkit::xml_element(pending->body, "claims"),
              row.phone_key ? std::optional<std::string>("Phone") : std::nullopt);

    auto finishing = std::async(std::launch::async, [&] { return stranger->finish_pairing(http(), *attempt); });
    if (row.answer != Answer::Nobody) {
      // Answered while its first step is on its way or waits: the step takes the answer either way.
      bool yes = row.answer == Answer::PageYes || row.answer == Answer::TrustedYes;
      if (row.answer == Answer::PageNo || row.answer == Answer::PageYes) {
        EXPECT_TRUE(host_->handle->decide_admission(listed_attempt(stranger->uniqueid()), yes));
      } else {
        auto decided = sofa.https_get(
            https(), fmt::format("/decide?uniqueid={}&accept={}", stranger->uniqueid(), yes ? "1" : "0"));
        ASSERT_TRUE(decided.has_value());
        EXPECT_EQ(testkit::xml_element(decided->body, "decided"), "1");
      }
    }
    auto outcome = finishing.get();
    EXPECT_EQ(outcome.paired, row.admitted) << outcome.stage << " " << outcome.status.code;

    auto file = testing::read_all(config().paired_path);
    EXPECT_NE(file.find("\"" + phone_id + "\""), std::string::npos) << file;
    EXPECT_EQ(file.find("\"" + stranger->uniqueid() + "\"") != std::string::npos, row.admitted) << file;
    EXPECT_TRUE(phone.https_get(https(), "/applist").has_value());
    EXPECT_TRUE(session_host().paired->is_certificate_trusted(phone.cert_der()));
    EXPECT_EQ(stranger->https_get(https(), "/applist").has_value(), row.admitted);
    EXPECT_FALSE(session_host().paired->is_certificate_trusted(stranger->cert_der()));
    if (row.admitted) {
      // The page names the phone on the newcomer's row, and asks before the phone goes.
      auto rows = session_host().paired->rows();
      auto newcomer = std::ranges::find_if(rows,
                                           [&](const PairedClientRow& r) { return r.id == stranger->uniqueid(); });
      ASSERT_NE(newcomer, rows.end());
      EXPECT_EQ(newcomer->replaces_id, row.phone_key ? phone_id : "");
      EXPECT_EQ(newcomer->replaces_name, row.phone_key ? "Phone" : "");
    }
    if (row.admitted && row.phone_key) {
      // The log says whose key it sent.
      ASSERT_TRUE(collected<ServerEvent::DeviceRepaired>(1));
      std::lock_guard lock(mutex_);
      auto repaired = std::find_if(events_.begin(), events_.end(), [](const ServerEvent& e) {
        return std::holds_alternative<ServerEvent::DeviceRepaired>(e.value);
      });
      auto& event = std::get<ServerEvent::DeviceRepaired>(repaired->value);
      EXPECT_EQ(event.replaced, phone_id);
      EXPECT_EQ(event.claimed, "Phone");
      EXPECT_EQ(event.peer_ip, row.from);
    }
  }
};

TEST_F(ClaimingHost, ADeviceKeyAloneLetsNobodyIn) {
  const ClaimRow rows[] = {
      {"the phone's key from 127.0.0.77, the page says no", true, "127.0.0.77", Answer::PageNo, false},
      {"the phone's key from 127.0.0.76, a trusted device says no", true, "127.0.0.76", Answer::TrustedNo, false},
      {"its own key from 127.0.0.78, the page says yes", false, "127.0.0.78", Answer::PageYes, true},
      {"the phone's key from 127.0.0.1, a trusted device says yes", true, "127.0.0.1", Answer::TrustedYes, true},
      {"the phone's key from 127.0.0.79, the page says yes", true, "127.0.0.79", Answer::PageYes, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    run_row(row, n++);
    // Each row's replacement event is its own.
    std::lock_guard lock(mutex_);
    std::erase_if(events_,
                  [](const ServerEvent& e) { return std::holds_alternative<ServerEvent::DeviceRepaired>(e.value); });
  }
  EXPECT_EQ(count_events<ServerEvent::DeviceRepaired>(), 0u);
}

class NobodyAnswers : public ClaimingHost {
  void customize(StartOptions& options) override { options.nvhttp.routes.admission_wait = std::chrono::seconds(2); }
};

// The phone PHONE0001 with the key PHONEDEVICEKEY01, let in on the page; then a stranger from
// 127.0.0.77 with its own uniqueid and certificate and the phone's key, and nobody at the PC.
TEST_F(NobodyAnswers, ADeviceKeyFromHomeWithNobodyThereGetsNoPairing) {
  run_row({"the phone's key from 127.0.0.77, nobody answers", true, "127.0.0.77", Answer::Nobody, false}, 1);
  settle_events();
  EXPECT_EQ(count_events<ServerEvent::DeviceRepaired>(), 0u);
}

TEST_F(LiveHost, LaunchMakesTheHostBusyUntilCancel) {
  auto client = paired_client("LAUNCHER");
  std::string launch = fmt::format("/launch?uniqueid=LAUNCHER&rikey={}&rikeyid=1&appid=1&mode=1280x720x60", hex32('A'));
  auto launched = client.https_get(https(), launch);
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(testkit::xml_element(launched->body, "sessionUrl0"), "rtsp://127.0.0.1:47999");
  EXPECT_EQ(testkit::xml_element(launched->body, "gamesession"), "1");

  auto info = client.https_get(https(), "/serverinfo");
  ASSERT_TRUE(info.has_value());
  auto busy = paired_lines();
  busy.insert(busy.end(), {"<currentgame>1", "<state>LARKSPOOL_SERVER_BUSY"});
  EXPECT_EQ(reply_lines(info->body), serverinfo_lines(config(), identity(), busy));

  auto second = client.https_get(https(), launch);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(testkit::xml_root_status(second->body)->code, 400);
  EXPECT_EQ(testkit::xml_root_status(second->body)->message, "An app is already running on this host");

  auto cancelled = client.https_get(https(), "/cancel");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(testkit::xml_element(cancelled->body, "cancel"), "1");
  info = client.https_get(https(), "/serverinfo");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(reply_lines(info->body), serverinfo_lines(config(), identity(), paired_lines()));

  ASSERT_TRUE(wait_for_report(testkit::wait_guard, [&] { return commands_.size() >= 2; }));
  std::lock_guard lock(mutex_);
  ASSERT_EQ(commands_.size(), 2u);
  auto* sent = std::get_if<SessionCommand::Launch>(&commands_[0].value);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->record.width, 1280u);
  EXPECT_EQ(sent->record.fps, 60u);
  EXPECT_EQ(sent->record.rikeyid, 1u);
  EXPECT_EQ(sent->record.uniqueid, "LAUNCHER");
  ASSERT_TRUE(sent->record.app.has_value());
  EXPECT_EQ(sent->record.app->title, "Desktop");
  EXPECT_TRUE(std::holds_alternative<SessionCommand::Cancel>(commands_[1].value));
}

// Images the page would refuse reach the list by a hand edit of apps.json, which the start reads.
class ArtHost : public LiveHost {
 protected:
  void customize(StartOptions& options) override {
    testing::write_all(files_.path() / "small.png", png_);
    testing::write_all(files_.path() / "big.png", "\x89PNG\r\n\x1a\n" + std::string(3 * 1024 * 1024, 'p'));
    testing::write_all(files_.path() / "fake.png", "\xFF\xD8\xFF\xE0 not a png at all");
    // A FIFO with no writer: a plain open would wait in the listener for ever.
    ASSERT_EQ(::mkfifo((files_.path() / "pipe.png").c_str(), 0600), 0);
    Stored stored{.next_id = 6};
    stored.apps.push_back(AppEntry{.id = 2, .title = "Small", .image = (files_.path() / "small.png").string()});
    stored.apps.push_back(AppEntry{.id = 3, .title = "Big", .image = (files_.path() / "big.png").string()});
    stored.apps.push_back(AppEntry{.id = 4, .title = "Fake", .image = (files_.path() / "fake.png").string()});
    stored.apps.push_back(AppEntry{.id = 5, .title = "Pipe", .image = (files_.path() / "pipe.png").string()});
    auto folder = host_state_dir(*options.data);
    fs::create_directories(folder);
    testing::write_all(folder / "apps.json", apps_json_text(stored));
  }

  testing::TempFolder files_;
  std::string png_ = "\x89PNG\r\n\x1a\n" + std::string(1024, 'p');
};

TEST_F(ArtHost, AppAssetServesASmallPngAndARealNotFound) {
  auto client = paired_client("ART");
  const auto& png = png_;
  auto small = client.https_get(https(), "/appasset?appid=2");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->http_status, 200);
  EXPECT_EQ(small->content_type, "image/png");
  EXPECT_EQ(small->body, png);
  for (std::string target : {"/appasset?appid=3", "/appasset?appid=4", "/appasset?appid=5", "/appasset?appid=abc",
                             "/appasset", "/appasset?appid=1", "/appasset?appid=99"}) {
    SCOPED_TRACE(target);
    auto reply = client.https_get(https(), target);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->http_status, 404);
    EXPECT_EQ(reply->content_type, "text/plain");
    EXPECT_EQ(reply->body, "Not Found");
  }
  auto list = client.https_get(https(), "/applist");
  ASSERT_TRUE(list.has_value());
  EXPECT_NE(
      list->body.find(
          "<AppTitle>Desktop</AppTitle><ID>1</ID></App><App><IsHdrSupported>0</IsHdrSupported><AppTitle>Small</AppTitle><ID>2</ID>"),
      std::string::npos);
}

TEST_F(LiveHost, AHeadInPiecesGetsOneResponseAndBodyBytesAreIgnored) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), http()));
  socket.set_option(asio::ip::tcp::no_delay(true));
  auto ours = socket.local_endpoint().port();
  for (std::string piece : {"GET /server", "info HTTP/1.1\r", "\n\r"}) {
    asio::write(socket, asio::buffer(piece));
    // The server has read this piece before the next one is sent: each arrives on its own.
    ASSERT_TRUE(testkit::eventually([&] { return testkit::tcp_unread(http(), ours) == std::size_t{0}; })) << piece;
  }
  asio::write(socket, asio::buffer(std::string("\nBODY BYTES")));
  std::string response;
  asio::error_code ec;
  asio::read(socket, asio::dynamic_buffer(response), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n")) << response;
  EXPECT_EQ(response.find("HTTP/1.1", 1), std::string::npos);
}

class LimitedHost : public LiveHost {
  void customize(StartOptions& options) override {
    options.nvhttp.limits.head_timeout = std::chrono::milliseconds(300);
    options.nvhttp.limits.max_connections = 2;
  }
};

TEST_F(LimitedHost, SilentClientsAreDroppedAndTheCountIsBounded) {
  asio::io_context io;
  auto connect = [&] {
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), http()));
    return socket;
  };
  auto silent_a = connect();
  auto silent_b = connect();
  // The listener takes its connections one by one, in order, and counts each as it takes it.
  // Over the limit: it takes the place of the oldest silent one, and like them it is closed without
  // a word when its time is up.
  auto third = connect();
  std::string bytes;
  asio::error_code ec;
  asio::read(third, asio::dynamic_buffer(bytes), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(bytes.empty());
  // The silent ones are closed once their time to send a head has passed...
  asio::read(silent_a, asio::dynamic_buffer(bytes), ec);
  EXPECT_EQ(ec, asio::error::eof);
  asio::read(silent_b, asio::dynamic_buffer(bytes), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(bytes.empty());
  // ...and, once the listener has counted them out, a real request is served again.
  EXPECT_TRUE(testkit::eventually([&] {
    return plain_request(http(), "GET /serverinfo HTTP/1.1\r\n\r\n").find("LARKSPOOL_SERVER_FREE") != std::string::npos;
  }));
  auto body = run_command(fmt::format("curl -s http://127.0.0.1:{}/serverinfo", http()));
  EXPECT_EQ(reply_lines(body), serverinfo_lines(config(), identity()));
  // The same holds for a TLS client that never starts its handshake.
  auto silent_tls = asio::ip::tcp::socket(io);
  silent_tls.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), https()));
  asio::read(silent_tls, asio::dynamic_buffer(bytes), ec);
  EXPECT_NE(ec, asio::error_code{});
}

// Idle connections of one peer hold no more than its share: 500 of them on each listener, and a
// request from another loopback address is still answered (it used to get no answer at all once
// 64 idle connections held the listener).
TEST_F(LiveHost, FiveHundredIdleConnectionsOfOnePeerLeaveRoomForOthers) {
  // HTTPS lets in only a paired client: this one pairs first, then asks from 127.0.0.2.
  auto client = paired_client("0123456789ABCDEF");
  client.set_source_address(asio::ip::make_address("127.0.0.2"));
  for (bool tls : {false, true}) {
    std::uint16_t port = tls ? https() : http();
    SCOPED_TRACE(tls ? "https" : "http");
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < 500; ++i) {
      idle.emplace_back(io);
      idle.back().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    auto started = std::chrono::steady_clock::now();
    auto reply = tls ? client.https_get(port, "/serverinfo") : client.http_get(port, "/serverinfo");
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(reply.has_value()) << reply.error().detail;
    EXPECT_NE(reply->body.find("<hostname>"), std::string::npos) << reply->body;
    std::printf("%s: answered beside 500 idle connections in %lld ms\n", tls ? "https" : "http",
                static_cast<long long>(waited.count()));
  }
}

// The crowd of the attack: 500 idle connections from 40 loopback addresses, each address within
// its share, fill a listener's total. A newcomer takes the place of the oldest connection that has
// not sent its head (or, over TLS, finished its handshake), so a real client arriving after the
// crowd is served, on each listener.
TEST_F(LiveHost, AnIdleCrowdFromFortyAddressesLeavesRoomForAClient) {
  ASSERT_TRUE(testkit::allow_open_files(2048));  // the crowd's 500, the listener's 256 and the rest of the test
  auto client = paired_client("0123456789ABCDEF");
  for (bool tls : {false, true}) {
    std::uint16_t port = tls ? https() : http();
    SCOPED_TRACE(tls ? "https" : "http");
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> crowd;
    for (int i = 0; i < 500; ++i) {
      auto& socket = crowd.emplace_back(io);
      socket.open(asio::ip::tcp::v4());
      socket.bind({asio::ip::make_address_v4(fmt::format("127.0.0.{}", 2 + i % 40)), 0});
      socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    auto reply = tls ? client.https_get(port, "/serverinfo") : client.http_get(port, "/serverinfo");
    ASSERT_TRUE(reply.has_value()) << reply.error().detail;
    EXPECT_NE(reply->body.find("<hostname>"), std::string::npos) << reply->body;
    // The oldest of the crowd made room: closed without a word.
    std::string bytes;
    asio::error_code ec;
    asio::read(crowd.front(), asio::dynamic_buffer(bytes), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(bytes.empty());
  }
}

TEST_F(LiveHost, StoppingFreesBothPorts) {
  stop();
  asio::io_context io;
  asio::error_code ec;
  for (auto port : {http(), https()}) {
    asio::ip::tcp::acceptor again(io);
    again.open(asio::ip::tcp::v4());
    again.set_option(asio::socket_base::reuse_address(true));
    again.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    EXPECT_FALSE(ec) << port << ": " << ec.message();
  }
}

TEST_F(LiveHost, ATakenPortFailsTheStartAndLeavesNothingBound) {
  stop();
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  auto taken = squatter.local_endpoint().port();

  auto options = options_;
  options.http_port = taken;
  auto result = start(options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().key, "host.error.bind");
  EXPECT_FALSE(result.error().detail.empty());

  options = options_;
  options.https_port = taken;
  result = start(options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().key, "host.error.bind");
  asio::ip::tcp::acceptor http_again(io);
  asio::error_code ec;
  http_again.open(asio::ip::tcp::v4());
  http_again.set_option(asio::socket_base::reuse_address(true));
  http_again.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), http()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// The host never guesses where its stores go, nor runs sessions it was not handed, nor the desktop's
// without the pool their displays work on: missing any, nothing starts.
TEST(HostStart, WithoutWhatItIsHandedNothingStarts) {
  core::BlockingPool display_pool(1, core::program_log());
  EXPECT_THROW(desktop_sessions(DesktopSessionParts{}), std::invalid_argument);
  struct Case {
    const char* name;
    bool data;
    SessionRuntime sessions;
  };
  const Case cases[] = {
      {"without its data places", false, desktop_sessions(DesktopSessionParts{.display_pool = &display_pool})},
      {"without its sessions", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::test_support::TempPlaces temp;
    StartOptions options;
    options.settings = std::make_shared<core::SettingsStore>(temp.places(), core::program_log());
    options.blocking_pool = std::make_shared<core::BlockingPool>(1, core::program_log());
    if (c.data) options.data = temp.places();
    options.sessions = c.sessions;
    options.http_port = testkit::free_port();
    asio::io_context io;
    auto run = [options]() -> asio::awaitable<std::optional<StartResult>> {
      auto starting = start_streaming_host(options, core::program_log());
      co_return co_await std::move(starting);
    };
    auto started = asio::co_spawn(io, run(), asio::use_future);
    // Refused before anything is awaited; a host that started would keep the runtime busy.
    io.run_for(testkit::wait_guard);
    ASSERT_EQ(started.wait_for(testkit::wait_guard), std::future_status::ready);
    EXPECT_THROW(started.get(), std::invalid_argument);
    EXPECT_TRUE(fs::is_empty(temp.root()));  // nothing written anywhere it could see
  }
}

}  // namespace
}  // namespace larkspool::stream_host
