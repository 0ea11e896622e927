// The real awaiting clock.
#include "core/async/awaiting_clock.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace larkspool::core {

namespace {

// Waits on Asio timers over std::chrono::steady_clock; each sleep builds its own timer on the
// awaiting task's executor, so sleeps share no state.
class SteadyAwaitingClock final : public AwaitingClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  }
  asio::awaitable<void> sleep_for(duration length) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

// The body runs only once awaited, so now() is read then, not when the call is made.
asio::awaitable<void> AwaitingClock::sleep_for(duration length) { co_await sleep_until(now() + length); }

std::shared_ptr<AwaitingClock> steady_awaiting_clock() {
  // Built on the first call, once even if threads race here.
  static const auto clock = std::make_shared<SteadyAwaitingClock>();
  return clock;
}

}  // namespace larkspool::core
