// The updater's clock on the system clock and Asio timers.
#include "client-vh/update/update_clock.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/clocks/unix_clock.h"

namespace larkspool::client_vh {

namespace {

class SystemUpdateClock final : public UpdateClock {
 public:
  std::uint64_t unix_seconds() override { return core::unix_now(); }
  asio::awaitable<void> sleep_for(std::chrono::seconds duration) override {
    // The timer lives in the coroutine's frame, on the awaiting coroutine's executor, and so
    // outlasts the wait. Being steady, it ignores wall clock changes, which unix_seconds does
    // follow.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    // A cancelled wait throws here instead of returning early as if the time had passed.
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<UpdateClock> system_update_clock() { return std::make_shared<SystemUpdateClock>(); }

}  // namespace larkspool::client_vh
