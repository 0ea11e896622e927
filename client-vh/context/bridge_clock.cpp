// The real clock of the bridge.
#include "client-vh/context/bridge_clock.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace larkspool::client_vh {

namespace {

// Runs the bridge's pauses on steady_clock and asio timers, each sleep on the executor of the
// coroutine that awaits it; the object holds no state, so callers share one instance.
class SteadyBridgeClock final : public BridgeClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_for(Duration duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<BridgeClock> steady_bridge_clock() {
  // Made on the first call; later calls copy the same pointer.
  static const auto clock = std::make_shared<SteadyBridgeClock>();
  return clock;
}

}  // namespace larkspool::client_vh
