// An awaiting clock for the bridge's tests: time moves only when a sleep runs out or the test advances it, and
// every sleep asked for is recorded.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/awaiting_clock.h"
#include "core/async/notify.h"

namespace larkspool::client_vh::test_support {

class FakeBridgeClock final : public core::AwaitingClock {
 public:
  // Decides, per sleep (its length and its index among all sleeps), whether it runs out at once
  // (true) or waits until the test advances the clock past its end (false).
  std::function<bool(duration, std::size_t)> on_sleep;

  time_point now() override { return time_point{} + std::chrono::nanoseconds(offset_.load()); }

  void advance(duration d) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    advanced_->notify_waiters();
  }

  std::vector<duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // A sleep until a time is the sleep of the time left.
  asio::awaitable<void> sleep_until(time_point when) override {
    co_await sleep_for(std::max(when - now(), duration::zero()));
  }

  asio::awaitable<void> sleep_for(duration d) override {
    // Taken before the sleep shows in sleeps(), so an advance made after a test saw it counts.
    const time_point deadline = now() + d;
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
  std::vector<duration> sleeps_;
};

}  // namespace larkspool::client_vh::test_support
