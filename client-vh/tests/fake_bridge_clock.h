// A bridge clock for tests: time moves only when a sleep runs out or the test advances it, and
// every sleep asked for is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client-vh/context/bridge_clock.h"
#include "core/async/notify.h"

namespace larkspool::client_vh::test_support {

class FakeBridgeClock final : public BridgeClock {
 public:
  // Decides, per sleep (its length and its index among all sleeps), whether it runs out at once
  // (true) or waits until the test advances the clock past its end (false).
  std::function<bool(Duration, std::size_t)> on_sleep;

  TimePoint now() override { return TimePoint{} + std::chrono::nanoseconds(offset_.load()); }

  void advance(Duration d) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    advanced_->notify_waiters();
  }

  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  asio::awaitable<void> sleep_for(Duration d) override {
    // Taken before the sleep shows in sleeps(), so an advance made after a test saw it counts.
    const TimePoint deadline = now() + d;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = sleeps_.size();
      sleeps_.push_back(d);
    }
    bool at_once = on_sleep ? on_sleep(d, index) : true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (at_once) {
      advance(d);
      // Still a real suspension, so a race against this sleep is decided by the loop, not by order.
      timer.expires_after(std::chrono::milliseconds(0));
      co_await timer.async_wait(asio::use_awaitable);
      co_return;
    }
    // Held by the frame: one destroyed suspended after the clock still leaves its registration.
    auto advanced = advanced_;
    for (;;) {
      // Registered before the look at the time, so an advance in between still wakes it.
      auto waiter = advanced->subscribe(co_await asio::this_coro::executor);
      if (now() >= deadline) co_return;
      co_await waiter.wait();
    }
  }

 private:
  std::atomic<long long> offset_{0};
  std::shared_ptr<core::NotifyAll> advanced_ = std::make_shared<core::NotifyAll>();
  mutable std::mutex mutex_;
  std::vector<Duration> sleeps_;
};

}  // namespace larkspool::client_vh::test_support
