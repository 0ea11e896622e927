// What the session runtime waits on besides its channels: the host's commands, datagrams on the
// session's sockets and the two ticks. Each is a source for core::Select and owns what it reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "core/async/notify.h"
#include "stream-host/state/session_command.h"

namespace larkspool::stream_host {

// The host's commands; a closed channel counts as one Shutdown, after which the source ends.
class CommandSource {
 public:
  explicit CommandSource(SessionCommandReceiver commands) : commands_(std::move(commands)) {}
  asio::awaitable<std::optional<SessionCommand>> operator()();

 private:
  SessionCommandReceiver commands_;
  bool closed_ = false;
};

// One datagram as it arrived. `bytes` lies in the source's buffer: the branch releases it only once
// it has been handled.
struct Datagram {
  std::span<const std::uint8_t> bytes;
  asio::ip::udp::endpoint from;
  asio::error_code error;
};

// The datagrams of one socket; ends when the socket is closed or its wait cancelled.
class DatagramSource {
 public:
  DatagramSource(std::shared_ptr<asio::ip::udp::socket> socket, std::size_t buffer_size)
      : socket_(std::move(socket)), buffer_(buffer_size) {}
  asio::awaitable<std::optional<Datagram>> operator()();

 private:
  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::vector<std::uint8_t> buffer_;
};

struct Tick {};

// A tick every `period` while `armed` holds. A tick missed while the runtime was busy fires late
// once; none are made up. Unarmed, no timer runs: the source waits for `arming` (notified once
// `armed` holds) and the first tick comes a period after it.
class TickSource {
 public:
  TickSource(asio::any_io_executor executor, std::chrono::milliseconds period, std::function<bool()> armed,
             std::shared_ptr<core::NotifyAll> arming);
  asio::awaitable<std::optional<Tick>> operator()();

  // No timer armed: waiting for `arming`.
  bool idle() const { return idle_; }

 private:
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::function<bool()> armed_;
  // Shared: a wait still suspended when the runtime goes ends with the executor, and unregisters then.
  std::shared_ptr<core::NotifyAll> arming_;
  std::chrono::steady_clock::time_point next_;
  bool first_ = true;
  bool idle_ = false;
};

}  // namespace larkspool::stream_host
