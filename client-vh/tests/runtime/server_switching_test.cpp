// The preferred-server watcher, whose 20 s cycles run on an injected clock while its probes go to
// real loopback listeners.
#include "client-vh/runtime/server_switching.h"

#include <gtest/gtest.h>

#include <atomic>

#include <asio/use_awaitable.hpp>

#include "client-vh/context/cells.h"
#include "client-vh/tests/bridge_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "client-vh/usbip/usbip_attach.h"
#include "core/settings/settings.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

// Counts the connections made to it.
class CountingListener {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The first accept is queued
  // here, so a listener counts from the moment it exists.
  CountingListener(asio::io_context& io, std::uint16_t port = 0)
      : acceptor_(io, {asio::ip::make_address_v4("127.0.0.1"), port}) {
    accept();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  void accept() {
    // The accepted socket is an unnamed parameter, so it closes as soon as the handler returns: a
    // probe only needs the connect to succeed.
    acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket) {
      // Destroying the acceptor completes its pending accept with an error; returning here ends
      // the chain instead of queuing another accept.
      if (ec) return;
      ++accepted_;
      accept();
    });
  }
  asio::ip::tcp::acceptor acceptor_;
  // Atomic because the accept handler adds to it on the io thread while the test reads it from its
  // own.
  std::atomic<int> accepted_{0};
};

class PreferredServerWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_->on_sleep = [](core::AwaitingClock::duration, std::size_t) { return false; };
  }
  // The watcher is still running when a test ends, so io_ stops here: context_ and clock_ are
  // declared after io_ and would be destroyed before it.
  void TearDown() override { io_.stop(); }

  // May be called again while the watcher runs; the next cycle goes by the newly saved settings.
  void prefer(const std::string& server, bool encryption) {
    core::UserSettings settings;
    settings.server = server;
    settings.servers = {server};
    settings.encryption = encryption;
    ASSERT_TRUE(context_.settings->save(settings));
  }
  // Needs the settings and the current server in place first. It returns once the watcher is in
  // its first sleep, so that the first advance has a sleep to end.
  void start() {
    watcher_ = io_.spawn(preferred_server_watcher(WatcherParts(context_), clock_));
    ASSERT_TRUE(eventually([&] { return clock_->sleeps().size() == 1; }));
  }
  // Lets one 20 s cycle run to its end (the next sleep has begun).
  void cycle() {
    // Counted before the advance: the watcher could otherwise begin its next sleep before the
    // count, and the wait would never see a higher number.
    auto before = clock_->sleeps().size();
    clock_->advance(watcher_period);
    ASSERT_TRUE(eventually([&] { return clock_->sleeps().size() > before; }));
  }

  core::test_support::TempPlaces env_;
  IoThread io_;
  testkit::CapturedLog log_;
  BridgeContext context_ = test_bridge_context(false, env_, log_.log());
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::run);
  std::future<void> watcher_;
};

TEST_F(PreferredServerWatcher, ReturnsWhenThePortOfTheEncryptedLinkAnswers) {
  CountingListener link(io_.io());  // where the encrypted link connects: configured port + 1
  // With the listener on 40001, say, the preferred server is written as port 40000 and the
  // encrypted link connects to 40001.
  std::string preferred = "127.0.0.1:" + std::to_string(link.port() - 1);
  prefer(preferred, true);
  context_.cells->set_current_server("127.0.0.1:9");
  auto generation = context_.cells->switch_generation();
  start();
  // The watcher sleeps a whole period before its first probe.
  EXPECT_EQ(clock_->sleeps()[0], watcher_period);
  cycle();
  EXPECT_EQ(link.accepted(), 1);
  EXPECT_EQ(context_.cells->current_server(), preferred);
  EXPECT_NE(context_.cells->switch_generation(), generation);
  EXPECT_TRUE(has_log_line(
      log_, literal("puente: " + preferred + " ha vuelto; se deja 127.0.0.1:9 y se vuelve al aparato que elegiste")));
}

TEST_F(PreferredServerWatcher, TheConfiguredPortAloneIsNotTheLink) {
  CountingListener configured(io_.io());
  std::string preferred = "127.0.0.1:" + std::to_string(configured.port());
  prefer(preferred, true);
  context_.cells->set_current_server("127.0.0.1:9");
  start();
  cycle();
  cycle();
  EXPECT_EQ(configured.accepted(), 0);
  EXPECT_EQ(context_.cells->current_server(), "127.0.0.1:9");

  prefer(preferred, false);  // a plain link does use the configured port
  cycle();
  EXPECT_EQ(configured.accepted(), 1);
  EXPECT_EQ(context_.cells->current_server(), preferred);
}

TEST_F(PreferredServerWatcher, NoProbeForTheCurrentServerNorWhileADeviceIsAttached) {
  CountingListener server(io_.io());
  std::string preferred = "127.0.0.1:" + std::to_string(server.port());
  prefer(preferred, false);
  // The link is plain and the listener holds the preferred port itself, so a count of zero means
  // no probe was made, not that one went to another port.
  context_.cells->set_current_server(preferred);
  start();
  cycle();
  cycle();
  EXPECT_EQ(server.accepted(), 0);

  // A device attached through the stand-in tool holds the bridge where it is.
  StandInUsbip tool(env_.root());
  tool.serve(context_);
  io_.watch_tool_runs(context_);
  auto attached_port = no_attached_port();
  // The attach runs on the real clock: a sleep of its own recorded on clock_ would end the wait in
  // start() or cycle() too early.
  auto attached = io_.spawn(usbip_attach(UsbipParts(context_), attached_port, std::chrono::milliseconds(0), 3240,
                                         core::steady_awaiting_clock()));
  wait_result(attached);
  ASSERT_TRUE(context_.signals->usbip_attached.load());
  // The preferred server is no longer the current one, so only the attached device can account for
  // the missing probe.
  context_.cells->set_current_server("127.0.0.1:9");
  cycle();
  EXPECT_EQ(server.accepted(), 0);

  auto detached = io_.spawn(usbip_detach(UsbipParts(context_), take_attached_port(attached_port)));
  wait_result(detached);
  // Only the attachment has changed since the last cycle, and now the probe and the switch both
  // happen.
  cycle();
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(context_.cells->current_server(), preferred);
}

TEST_F(PreferredServerWatcher, AProbeThatFailsChangesNothing) {
  std::string preferred = "127.0.0.1:" + std::to_string(testkit::free_port());
  prefer(preferred, false);
  context_.cells->set_current_server("127.0.0.1:9");
  auto generation = context_.cells->switch_generation();
  start();
  cycle();
  EXPECT_EQ(context_.cells->current_server(), "127.0.0.1:9");
  EXPECT_EQ(context_.cells->switch_generation(), generation);
  EXPECT_FALSE(has_log_line(log_, "ha vuelto"));
}

TEST(LinkEndpoint, OnePortUpWhenEncrypted) {
  EXPECT_EQ(link_endpoint("192.168.1.20:7575", true)->port, 7576);
  EXPECT_EQ(link_endpoint("192.168.1.20:7575", false)->port, 7575);
  // The colons inside the brackets are not taken for the port separator, and the host keeps its
  // brackets.
  EXPECT_EQ(link_endpoint("[::1]:7575", true)->host, "[::1]");
  EXPECT_FALSE(link_endpoint("sin-puerto", true));
}

}  // namespace
}  // namespace larkspool::client_vh
