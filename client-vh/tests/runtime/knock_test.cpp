// The streaming host's knock and the bridge's trust: a device that knocks is followed only when its
// identity is already pinned. The host task and the bridge runtime run together on one runtime,
// the fake phone listens on 127.0.0.2 at the phone's fixed port, and the knock is a real HTTP
// request to the host from that address. The test process keeps to a network namespace of its own,
// where that fixed port is nobody else's.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "client-vh/link/link_store.h"
#include "client-vh/runtime/bridge_runtime.h"
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/tests/bridge_test_support.h"
#include "client-vh/tests/runtime/loopback_host_options.h"
#include "core/cells.h"
#include "core/log.h"
#include "core/settings.h"
#include "testkit/manual_clock.h"
#include "testkit/net/own_network.h"
#include "testkit/phone/fake_phone.h"
#include "testkit/rendezvous/fake_rendezvous.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

constexpr const char* knocker_host = "127.0.0.2";
constexpr std::uint16_t phone_port = 7575;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// What any GameStream client sends first; the host answers it whoever asks.
void knock_from(const char* host, std::uint16_t http_port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io,
                               asio::ip::tcp::endpoint(asio::ip::make_address(host), 0));  // the knock comes from there
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), http_port));
  const std::string request = fmt::format(
      "GET /serverinfo?uniqueid=0123456789ABCDEF HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", host,
      http_port);
  asio::write(socket, asio::buffer(request));
  std::string reply;
  asio::error_code ec;
  asio::read(socket, asio::dynamic_buffer(reply), ec);  // until the host closes
  ASSERT_NE(reply.find(" 200 "), std::string::npos) << reply;
}

class Knock : public ::testing::Test {
 protected:
  // Before any fixture starts its threads: they, and every socket they open, live in it.
  static void SetUpTestSuite() { own_network_ = testkit::own_network(); }
  void SetUp() override {
    if (!own_network_) GTEST_SKIP() << "a private network namespace needs root";
    // The host's rendezvous link goes to a fake the test can make speak.
    auto fake = testkit::FakeRendezvous::start();
    ASSERT_TRUE(fake.has_value());
    rendezvous_ = std::move(*fake);
    core::reset_log_for_test();
    core::UserSettings settings;
    settings.server = previous_;
    settings.servers = {previous_};
    ASSERT_TRUE(context_.settings->save(settings));
    context_.cells->set_current_server(previous_);

    test_support::use_loopback_ports(host_options_, sessions_);
    host_options_.shutdown_wait = 300ms;
    host_options_.start.rendezvous.endpoint = stream_host::rendezvous_endpoint_from(rendezvous_->endpoint().c_str());
    host_ = io_.spawn_cancellable(streaming_host_task_with(context_, host_options_));
    ASSERT_TRUE(
        eventually([&] { return cached_host_json(*context_.host_slot).value_or("").starts_with("{\"on\":true,"); }));

    // Pauses between passes wait until the test moves the clock, which it never does: a knock is
    // what ends them.
    clock_->on_sleep = [](core::AwaitingClock::duration, std::size_t) { return false; };
    RuntimeOptions options;
    options.clock = clock_;
    options.start_watcher = false;
    runtime_ = io_.spawn_cancellable(run_bridge_runtime(context_, testkit::free_port(), options));
    // The server it had does not answer: the bridge waits in its pause, no session active.
    ASSERT_TRUE(eventually([&] { return context_.signals->retry_pause.load(); }));
  }
  void TearDown() override {
    if (!own_network_) return;
    context_.host_slot->enabled.store(false);
    context_.host_slot->restart.notify_one();
    EXPECT_TRUE(eventually([&] { return running_host(*context_.host_slot) == nullptr; }));
    io_.cancel_all();
    EXPECT_EQ(runtime_.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(host_.wait_for(30s), std::future_status::ready);
  }

  static testkit::FakePhoneConfig knocker_config() {
    testkit::FakePhoneConfig config;
    config.host = knocker_host;
    config.port = phone_port;
    config.server_id = "móvil-que-llama";
    return config;
  }
  void knock() { knock_from(knocker_host, *host_options_.start.http_port); }
  std::uint64_t pauses() const { return context_.signals->retry_pauses.load(); }
  // Back in a pause on the server it had, one pause after `before`.
  bool paused_again_on_previous(std::uint64_t before) const {
    return eventually([&] {
      return pauses() == before + 1 && context_.signals->retry_pause.load() &&
             context_.cells->current_server() == previous_;
    });
  }

  inline static bool own_network_ = false;

  std::unique_ptr<testkit::FakeRendezvous> rendezvous_;
  core::test_support::TempDataEnv env_;
  // Nothing listens one port up from it: refused at once.
  const std::string previous_ = "127.0.0.1:1";
  const std::string knocker_ = fmt::format("{}:{}", knocker_host, phone_port);
  test_support::DesktopSessionOwned sessions_;  // outlives the runtime
  IoThread io_;
  BridgeContext context_ = make_bridge_context(true);
  HostTaskOptions host_options_;
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::run);
  std::future<void> host_;
  std::future<core::Result<void>> runtime_;
};

TEST_F(Knock, AStrangerIsNotFollowedAndAPinnedPhoneIs) {
  testkit::FakePhone phone(knocker_config());
  ASSERT_TRUE(context_.settings->load().encryption);
  load_link_store(context_.link_store);
  auto store_path = link_store_path();
  ASSERT_TRUE(store_path && std::filesystem::exists(*store_path));
  const std::string store_before = file_bytes(*store_path);

  const auto pauses_before = pauses();

  // Not pinned: the handshake meets an unknown server id and ends before any mode byte; the
  // bridge goes back to the server it had.
  knock();
  ASSERT_TRUE(phone.wait_until([](const auto& sessions) { return !sessions.empty() && sessions.back().ended; }));
  for (const auto& session : phone.sessions()) {
    EXPECT_TRUE(session.encrypted);
    EXPECT_TRUE(session.closed_before_mode);
    EXPECT_FALSE(session.login.has_value());
  }
  // Straight back to the old server, which still does not answer: the bridge pauses again.
  ASSERT_TRUE(paused_again_on_previous(pauses_before));
  // The log says why, in the words a person reads.
  EXPECT_TRUE(has_log_line(literal(fmt::format(
      "puente: se ignora la llamada a la puerta de {}: no es un servidor reconocido (solo se sigue a los ya "
      "emparejados); se vuelve a {}",
      knocker_, previous_))));
  EXPECT_EQ(file_bytes(*store_path), store_before);

  // Pinned: the same knock is followed, in pinned mode, up to the login.
  auto pinned = context_.link_store->with([&](std::shared_ptr<LinkStore>& store) {
    return pin_link_peer(*store, phone.server_id(), phone.static_public(), knocker_host);
  });
  ASSERT_TRUE(pinned && *pinned);
  const std::size_t seen = phone.sessions().size();
  knock();
  ASSERT_TRUE(phone.wait_until(
      [&](const auto& sessions) { return sessions.size() > seen && sessions.back().login.has_value(); }));
  EXPECT_EQ(phone.sessions().back().mode, std::optional<std::uint8_t>(2));
  EXPECT_TRUE(eventually([&] { return context_.signals->session_active.load(); }));
  EXPECT_EQ(context_.cells->current_server(), knocker_);
}

// Any address on the home network may knock with nothing behind it: each knock finds no phone and
// the bridge is back on its chosen server at once, however many addresses knock in turn.
TEST_F(Knock, KnocksWhereNothingAnswersLeaveTheChosenServer) {
  for (int last = 3; last <= 7; ++last) {
    const std::string host = fmt::format("127.0.0.{}", last);
    const std::string knocker = fmt::format("{}:{}", host, phone_port);
    SCOPED_TRACE(knocker);
    const auto before = pauses();
    knock_from(host.c_str(), *host_options_.start.http_port);
    // The knocker tried and given up, then the chosen server once more: back in its pause there.
    ASSERT_TRUE(paused_again_on_previous(before));
  }
  EXPECT_EQ(context_.settings->load().server, previous_);
}

// A stranger on the home network knocks with every request: its first knock is tried and leads
// nowhere, and the knocks after it are passed over for a while, costing neither a connection nor a
// log line; another address's knock is still followed.
TEST_F(Knock, AKnockerThatLedNowhereIsPassedOverForAWhile) {
  testkit::FakePhone phone(knocker_config());  // its identity is not pinned
  const auto before = pauses();
  knock();
  ASSERT_TRUE(paused_again_on_previous(before));
  ASSERT_TRUE(phone.wait_until([](const auto& sessions) { return sessions.size() == 1 && sessions.back().ended; }));
  for (int i = 0; i < 20; ++i) knock();
  // The host's events come in order: once this later knock is followed, the stranger's were met.
  knock_from("127.0.0.3", *host_options_.start.http_port);
  ASSERT_TRUE(paused_again_on_previous(before + 1));
  EXPECT_EQ(phone.sessions().size(), 1u);
  std::size_t followed = 0, ignored = 0;
  for (const auto& line : core::recent_log_lines()) {
    followed += line.find(fmt::format("puente: {} está llamando a la puerta", knocker_)) != std::string::npos;
    ignored += line.find(fmt::format("se ignora la llamada a la puerta de {}:", knocker_)) != std::string::npos;
  }
  EXPECT_EQ(followed, 1u);
  EXPECT_EQ(ignored, 1u);
}

TEST_F(Knock, ARelayedRequestIsNeverTheBridgesServer) {
  ASSERT_TRUE(rendezvous_->wait_for_lines(1));
  // The rendezvous server names an address a direct knock would be followed from (loopback counts as
  // the home network); the link is plain TCP, so that is no proof.
  for (std::uint32_t ch : {1u, 2u}) {
    ASSERT_TRUE(rendezvous_->send_open("call", ch, *host_options_.start.http_port, ch == 1 ? "127.0.0.9" : "::1"));
    ASSERT_TRUE(rendezvous_->send_data("call", ch, "GET /serverinfo?uniqueid=0123456789ABCDEF HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(rendezvous_->wait_until([&] { return rendezvous_->relay_closes("call", ch) == 1; }));
    EXPECT_NE(rendezvous_->relay_bytes("call", ch).find(" 200 "), std::string::npos);
  }
  // A direct knock after it: once that one is followed, the relayed request was handled before.
  testkit::FakePhone phone(knocker_config());
  knock();
  ASSERT_TRUE(phone.wait_until([](const auto& sessions) { return !sessions.empty(); }));
  // Only the log could show a move to the relayed address that went back at once.
  EXPECT_FALSE(has_log_line(literal("puente: 127.0.0.9:")));
  EXPECT_FALSE(has_log_line("puente: .*::1"));
}

}  // namespace
}  // namespace larkspool::client_vh
