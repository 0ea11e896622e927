// The session runtime's sources.
#include "stream-host/session/runtime/session_sources.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace larkspool::stream_host {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<std::optional<SessionCommand>> CommandSource::operator()() {
  if (closed_) co_return std::nullopt;
  auto command = co_await commands_.recv();
  if (command) co_return command;
  closed_ = true;
  co_return SessionCommand{SessionCommand::Shutdown{}};
}

asio::awaitable<std::optional<Datagram>> DatagramSource::operator()() {
  Datagram datagram;
  auto [ec, size] = co_await socket_->async_receive_from(asio::buffer(buffer_), datagram.from, as_result);
  if (ec == asio::error::operation_aborted || !socket_->is_open()) co_return std::nullopt;
  datagram.bytes = std::span<const std::uint8_t>(buffer_.data(), size);
  datagram.error = ec;
  co_return datagram;
}

TickSource::TickSource(asio::any_io_executor executor, std::chrono::milliseconds period)
    : timer_(std::move(executor)), period_(period), next_(Clock::now() + period) {}

asio::awaitable<std::optional<Tick>> TickSource::operator()() {
  if (!std::exchange(first_, false)) {
    next_ += period_;
    if (next_ < Clock::now()) next_ = Clock::now() + period_;
  }
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  co_return Tick{};
}

}  // namespace larkspool::stream_host
