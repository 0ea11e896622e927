// Sockets opened and accepted close-on-exec, and a program started meanwhile holds none of them.
#include "core/net/private_socket.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

namespace larkspool::core {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The descriptors a program started with a plain fork and exec (nothing closed) holds: how the
// web engine starts its helpers.
std::set<std::string> inherited_targets() {
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t pid = -1;
  std::set<std::string> targets;
  if (::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ) != 0) return targets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    targets.insert(std::filesystem::read_symlink(entry.path(), ec).string());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return targets;
}

// The accepted connection, kept outside: co_spawn's future needs a result it can make empty.
struct Accepted {
  asio::error_code ec;
  std::optional<tcp::socket> socket;
};
std::future<void> accept_into(tcp::acceptor& listener, Accepted& into) {
  return asio::co_spawn(
      listener.get_executor(),
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await accept_private(listener);
        into.ec = ec;
        into.socket.emplace(std::move(socket));
      },
      asio::use_future);
}

std::string target_of(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

TEST(PrivateSocket, OpenedAndAcceptedSocketsStayWithTheProgram) {
  asio::io_context io;
  tcp::acceptor listener(io);
  ASSERT_FALSE(open_private(listener, tcp::v4()));
  listener.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.listen();
  udp::socket datagrams(io);
  ASSERT_FALSE(open_private(datagrams, udp::v6()));
  // Opening again replaces what the socket held.
  ASSERT_FALSE(open_private(datagrams, udp::v4()));

  Accepted accepted;
  auto accepting = accept_into(listener, accepted);
  tcp::socket client(io);
  auto connected = asio::co_spawn(io, connect_private(client, listener.local_endpoint()), asio::use_future);
  io.run();
  ASSERT_FALSE(connected.get());
  accepting.get();
  ASSERT_FALSE(accepted.ec) << accepted.ec.message();
  auto& server = *accepted.socket;

  for (int fd : {listener.native_handle(), datagrams.native_handle(), client.native_handle(), server.native_handle()})
    EXPECT_TRUE(close_on_exec(fd)) << fd;
  auto inherited = inherited_targets();
  ASSERT_FALSE(inherited.empty());  // the child ran and kept at least its standard descriptors
  for (int fd : {listener.native_handle(), datagrams.native_handle(), client.native_handle(), server.native_handle()})
    EXPECT_EQ(inherited.count(target_of(fd)), 0u) << target_of(fd);

  // The accepted connection is a working one.
  asio::write(client, asio::buffer("ping", 4));
  char got[4];
  asio::read(server, asio::buffer(got));
  EXPECT_EQ(std::string(got, 4), "ping");
}

TEST(PrivateSocket, AnAcceptWaitsAndEndsWhenTheListenerCloses) {
  asio::io_context io;
  tcp::acceptor listener(io);
  ASSERT_FALSE(open_private(listener, tcp::v4()));
  listener.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listener.listen();
  Accepted accepted;
  auto accepting = accept_into(listener, accepted);
  // Parked in its wait with nothing to take; closing the listener ends it.
  io.run_for(50ms);
  ASSERT_EQ(accepting.wait_for(0s), std::future_status::timeout);
  asio::post(io, [&] { listener.close(); });
  io.restart();
  io.run();
  accepting.get();
  EXPECT_EQ(accepted.ec, asio::error::operation_aborted);
  EXPECT_FALSE(accepted.socket->is_open());
}

}  // namespace
}  // namespace larkspool::core
