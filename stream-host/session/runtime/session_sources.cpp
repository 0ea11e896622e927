// The session runtime's sources.
#include "stream-host/session/runtime/session_sources.h"

#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"

namespace larkspool::stream_host {

namespace {
using Clock = std::chrono::steady_clock;
using core::as_result;
}  // namespace

asio::awaitable<std::optional<SessionCommand>> CommandSource::operator()() {
  if (closed_) co_return std::nullopt;
  auto command = co_await commands_.recv();
  if (command) co_return command;
  // Set before the Shutdown goes out, so the next call returns nullopt without touching the closed
  // channel again.
  closed_ = true;
  co_return SessionCommand{SessionCommand::Shutdown{}};
}

asio::awaitable<std::optional<Datagram>> DatagramSource::operator()() {
  Datagram datagram;
  auto [ec, size] = co_await socket_->async_receive_from(asio::buffer(buffer_), datagram.from, as_result);
  // Other receive errors don't end the source: they travel in `error`, and the next call receives
  // again.
  if (ec == asio::error::operation_aborted || !socket_->is_open()) co_return std::nullopt;
  // Only the first `size` bytes belong to this datagram; the next receive overwrites them.
  datagram.bytes = std::span<const std::uint8_t>(buffer_.data(), size);
  datagram.error = ec;
  co_return datagram;
}

TickSource::TickSource(asio::any_io_executor executor, std::chrono::milliseconds period, std::function<bool()> armed,
                       std::shared_ptr<core::NotifyAll> arming)
    : executor_(executor),
      timer_(std::move(executor)),
      period_(period),
      armed_(std::move(armed)),
      arming_(std::move(arming)) {}

asio::awaitable<std::optional<Tick>> TickSource::operator()() {
  while (!armed_()) {
    // Held by the wait itself, which may outlive this source (see arming_).
    std::shared_ptr<core::NotifyAll> arming = arming_;
    // Registered before the check above can change: arming on the same executor is not missed.
    auto waiter = arming->subscribe(executor_);
    if (armed_()) break;
    idle_ = true;
    // The deadline left from before the idle spell is stale, so the next tick is timed afresh.
    first_ = true;
    co_await waiter.wait();
    idle_ = false;
  }
  if (std::exchange(first_, false)) {
    next_ = Clock::now() + period_;
  } else {
    // Stepping from the previous deadline keeps handling time from adding up: with a 100 ms
    // period, a tick due at 1000 and handled until 1030 is followed by one at 1100. At 1250 that
    // deadline has passed, so the next is 1350.
    next_ += period_;
    if (next_ < Clock::now()) next_ = Clock::now() + period_;
  }
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  co_return Tick{};
}

}  // namespace larkspool::stream_host
