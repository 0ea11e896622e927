// A clock for a thread that sleeps in ticks: the test hands out each tick and knows when the
// thread has done its work for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace larkspool::testkit {

class ManualTicks {
 public:
  explicit ManualTicks(std::chrono::milliseconds tick) : tick_(tick) {}

  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // The thread's sleep: waits for the next tick; returns at once once stopped.
  void sleep_tick() {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0 || stopped_; });
    waiting_ = false;
    if (permits_ > 0) {
      --permits_;
      now_ += tick_;
    }
  }

  // Gives `count` ticks, one at a time, each after the thread finished the one before.
  void advance(int count) {
    std::unique_lock lock(mutex_);
    for (int i = 0; i < count; ++i) {
      changed_.wait(lock, [&] { return (waiting_ && permits_ == 0) || stopped_; });
      if (stopped_) return;
      ++permits_;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return (waiting_ && permits_ == 0) || stopped_; });
  }

  // Moves time without a tick (the thread was held up).
  void jump(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::chrono::milliseconds tick_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  int permits_ = 0;
  bool waiting_ = false;
  bool stopped_ = false;
};

}  // namespace larkspool::testkit
