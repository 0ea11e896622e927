// Sockets no other program inherits.
#include "core/net/private_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"

namespace larkspool::core {

namespace {

asio::error_code errno_code() { return asio::error_code(errno, asio::system_category()); }

template <class Socket, class Protocol>
asio::error_code open_with_flag(Socket& socket, const Protocol& protocol) {
  asio::error_code ec;
  if (socket.is_open()) socket.close(ec);
  // SOCK_CLOEXEC at creation: a fork on another thread between socket() and fcntl() would copy it.
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return errno_code();
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

asio::error_code open_private(asio::ip::tcp::acceptor& socket, const asio::ip::tcp& protocol) {
  return open_with_flag(socket, protocol);
}
asio::error_code open_private(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol) {
  return open_with_flag(socket, protocol);
}
asio::error_code open_private(asio::ip::udp::socket& socket, const asio::ip::udp& protocol) {
  return open_with_flag(socket, protocol);
}

asio::awaitable<std::tuple<asio::error_code, asio::ip::tcp::socket>> accept_private(asio::ip::tcp::acceptor& acceptor) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::error_code ec;
  // A connection reset between the wake-up and accept4 must not block the worker.
  acceptor.native_non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, std::move(socket)};
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      auto local = acceptor.local_endpoint(ec);
      if (!ec) socket.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple{ec, std::move(socket)};
    }
    // A peer that gave up before we took it is not a failure of the listener.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      co_return std::tuple{errno_code(), std::move(socket)};
    auto [waited] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, as_result);
    if (waited) co_return std::tuple{waited, std::move(socket)};
  }
}

asio::awaitable<asio::error_code> connect_private(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint endpoint) {
  if (auto ec = open_private(socket, endpoint.protocol())) co_return ec;
  auto [ec] = co_await socket.async_connect(endpoint, as_result);
  co_return ec;
}

}  // namespace larkspool::core
