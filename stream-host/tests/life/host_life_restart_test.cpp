// The host's life on a real runtime: switched off and on, started again for a setting, a session
// runtime that ignores its shutdown, and a start that fails on a taken port.
#include "stream-host/tests/life/host_life_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/net/socket_queues.h"

namespace larkspool::stream_host::testing {
namespace {

namespace contract = stream_contract;
using namespace std::chrono_literals;

bool port_is_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  return !ec;
}

TEST_F(HostLife, SwitchingOffFreesBothPortsAndOnStartsAgain) {
  run_life();
  wait_status(has("\"on\":true"));
  auto host = running_host(*slot_);
  ASSERT_NE(host, nullptr);
  host = nullptr;

  restart(false, false);
  auto json = wait_status(has("\"on\":false"));
  EXPECT_EQ(json,
            "{\"on\":false,\"address\":\"\",\"hostname\":\"\",\"clients\":0,\"pairing\":null,\"session\":null,"
            "\"error\":null,\"pairing_end\":null,\"public\":\"\"}");
  EXPECT_TRUE(logged("host de streaming: parado"));
  EXPECT_EQ(running_host(*slot_), nullptr);
  EXPECT_TRUE(port_is_free(*options_.start.http_port));
  EXPECT_TRUE(port_is_free(*options_.start.https_port));

  restart(true, false);
  wait_status(has("\"on\":true"));
  EXPECT_FALSE(port_is_free(*options_.start.http_port));
}

TEST_F(HostLife, ARuntimeThatIgnoresShutdownIsCutAfterItsWait) {
  own_sessions_ = [](SessionRuntimeArgs args) -> asio::awaitable<void> {
    while (auto command = co_await args.commands.recv()) {
    }
  };
  run_life();
  wait_status(has("\"on\":true"));
  std::weak_ptr first = running_host(*slot_);
  restart(true, true);  // a "host_" setting changed: stop and start again
  EXPECT_TRUE(logged("host de streaming: la sesión anterior no terminó a tiempo; se corta para liberar sus puertos"));
  EXPECT_TRUE(logged("host de streaming: parado"));
  ASSERT_TRUE(testkit::eventually([&] {
    auto now = running_host(*slot_);
    return now != nullptr && now != first.lock();
  })) << "the host did not start again";
  wait_status(has("\"on\":true"));
  EXPECT_FALSE(slot_->restart_requested.load());
}

// A program started the way the web engine starts its helpers (fork and exec, nothing closed):
// it inherits every descriptor not marked close-on-exec.
class InheritingChild {
 public:
  InheritingChild() {
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {sleep_path, seconds, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, sleep_path, nullptr, nullptr, argv, environ), 0);
  }
  ~InheritingChild() {
    if (pid_ <= 0) return;  // kill(-1) would reach every process
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(HostLife, ProgramsStartedMeanwhileHoldNoHostSocketAndAHostSettingChangeRestartsIt) {
  run_life();
  wait_status(has("\"on\":true"));
  auto http = *options_.start.http_port;
  auto https = *options_.start.https_port;
  // A connection the host has accepted and is reading a head from.
  asio::io_context io;
  asio::ip::tcp::socket waiting(io);
  waiting.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), http));
  std::set<unsigned long> host_sockets;
  ASSERT_TRUE(testkit::eventually([&] {
    // Listeners, and the accepted connection (the test's own end has the other port).
    host_sockets = testkit::tcp_socket_inodes(http);
    auto tls = testkit::tcp_socket_inodes(https);
    host_sockets.insert(tls.begin(), tls.end());
    return host_sockets.size() >= 3;
  }));

  InheritingChild child;
  auto held = testkit::socket_inodes_held(child.pid());
  for (auto inode : host_sockets) EXPECT_EQ(held.count(inode), 0u) << "the child holds host socket " << inode;
  waiting.close();

  // A "host_" setting changed while the child still lives: the host stops, binds again and serves.
  std::weak_ptr first = running_host(*slot_);
  restart(true, true);
  ASSERT_TRUE(testkit::eventually([&] {
    auto now = running_host(*slot_);
    return now != nullptr && now != first.lock();
  })) << "the host did not start again";
  EXPECT_FALSE(log_has("host.error.bind"));
  auto client = testkit::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto info = client->http_get(http, "/serverinfo");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_NE(info->body.find("<hostname>"), std::string::npos) << info->body;
}

TEST_F(HostLife, ATakenPortShowsTheBindErrorAndSwitchesOff) {
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  options_.start.http_port = squatter.local_endpoint().port();
  run_life();
  auto json = wait_status(has("host.error.bind"));
  EXPECT_TRUE(
      json.starts_with("{\"on\":false,\"address\":\"\",\"hostname\":\"\",\"clients\":0,\"pairing\":null,"
                       "\"session\":null,\"error\":{\"key\":\"host.error.bind\",\"detail\":\""))
      << json;
  EXPECT_FALSE(slot_->enabled.load());
  EXPECT_TRUE(log_has("host de streaming: no arranca: no se pudieron abrir los puertos del host: "));
  EXPECT_TRUE(port_is_free(*options_.start.https_port));
}

}  // namespace
}  // namespace larkspool::stream_host::testing
