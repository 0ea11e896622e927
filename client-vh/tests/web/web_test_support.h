// What the interface server's tests share: a server on a loopback port of its own with two
// runtime workers and a blocking pool, and a raw HTTP client that writes exact bytes and reads
// the reply until the server closes (bounded by a generous guard, never a timing assertion).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "client-vh/web/ui_request.h"
#include "client-vh/web/ui_server.h"
#include "core/async/blocking_pool.h"
#include "testkit/process_options.h"

namespace larkspool::client_vh::web_test {

using namespace std::chrono_literals;

// A blocking loopback connection.
class RawConnection {
 public:
  // `from`: the loopback address to connect from (127.0.0.1 when none).
  explicit RawConnection(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes; none when the guard passes first.
  std::optional<std::string> read_to_end(std::chrono::milliseconds guard = 20s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + guard;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[8192];
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(out) : std::nullopt;
      if (n == 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Reads until `text` has arrived (kept in the buffer); false when the guard passes or the peer ends.
  bool read_until(const std::string& text, std::chrono::milliseconds guard = 60s) {
    auto end = std::chrono::steady_clock::now() + guard;
    std::size_t searched = 0;  // only new bytes are searched: streams can be long
    for (;;) {
      if (received_.find(text, searched) != std::string::npos) return true;
      searched = received_.size() < text.size() ? 0 : received_.size() - text.size() + 1;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[8192];
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string& received() { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

struct RawReply {
  std::string status_line;
  std::string head;  // status line and fields, without the blank line
  std::string body;
  int status = 0;
};

inline RawReply split_reply(const std::string& bytes) {
  RawReply reply;
  auto blank = bytes.find("\r\n\r\n");
  reply.head = bytes.substr(0, blank);
  reply.status_line = reply.head.substr(0, reply.head.find("\r\n"));
  if (blank != std::string::npos) reply.body = bytes.substr(blank + 4);
  if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
  return reply;
}

// The test's own hooks, and the program's (on the test program's start) where it put none.
inline WebNeighbours with_program_neighbours(WebNeighbours own) {
  auto program = program_neighbours(testkit::environment_platform_options());
  auto fill = [](auto& hook, auto& from) {
    if (!hook) hook = std::move(from);
  };
  fill(own.audio_endpoints, program.audio_endpoints);
  fill(own.endpoint_channels, program.endpoint_channels);
  fill(own.speaker_test, program.speaker_test);
  fill(own.read_tags, program.read_tags);
  fill(own.displays, program.displays);
  fill(own.switch_limits, program.switch_limits);
  fill(own.stage_output, program.stage_output);
  fill(own.rumble, program.rumble);
  return own;
}

// A server on 127.0.0.1 at a free port, run by two workers, with a pool for its blocking jobs.
class ServerHarness {
 public:
  explicit ServerHarness(BridgeContext context, UiServerOptions options = {})
      : context_(std::move(context)), pool_(8, context_.log) {
    options.neighbours = with_program_neighbours(std::move(options.neighbours));
    options.pool = &pool_;
    if (options.token.empty()) options.token = make_ui_token();
    token_ = options.token;
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    // On a strand of its own, as the program runs it.
    asio::co_spawn(asio::make_strand(io_), serve_ui(std::move(acceptor), PageParts(context_), std::move(options)),
                   asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServerHarness() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  BridgeContext& context() { return context_; }
  asio::io_context& io() { return io_; }

  // The request line's target with the token added as its own query piece.
  std::string with_token(const std::string& target) const {
    return target + (target.find('?') == std::string::npos ? "?" : "&") + token_;
  }
  // A whole request from the page: Host, Origin qv://localhost and the token.
  std::string page_request(const std::string& target, const std::string& method = "GET") const {
    return method + " " + with_token(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nOrigin: qv://localhost\r\nConnection: close\r\n\r\n";
  }
  RawReply exchange(const std::string& request) const {
    RawConnection c(port_);
    if (!c.connected() || !c.send(request)) return {};
    auto bytes = c.read_to_end();
    return bytes ? split_reply(*bytes) : RawReply{};
  }
  RawReply call(const std::string& target) const { return exchange(page_request(target)); }

 private:
  BridgeContext context_;
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  // Joined before the context goes: its jobs hand their results back into the context.
  core::BlockingPool pool_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace larkspool::client_vh::web_test
