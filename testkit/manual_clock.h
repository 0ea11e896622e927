// A clock that moves only when the test or a sleep moves it: a thread clock and an awaiting clock
// with one time. Every sleep is recorded; whether it ends at once (moving time to its end) or waits
// for the test to move time past it is the clock's rule, or a decision per sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/awaiting_clock.h"
#include "core/async/notify.h"
#include "core/clocks/thread_clock.h"
#include "testkit/eventually.h"

namespace larkspool::testkit {

class ManualClock final : public core::AwaitingClock, public core::ThreadClock {
 public:
  // What a sleep does unless on_sleep decides: wait for the test, or run out at once.
  enum class Sleeps { wait, run };

  explicit ManualClock(Sleeps sleeps = Sleeps::wait) : sleeps_rule_(sleeps) {}

  // Decides per sleep (its length and its index among all sleeps): true runs it out at once, false
  // waits for the test. Runs on the sleeper's thread, before the sleep shows in sleeps(). Set it
  // before the clock is in use.
  std::function<bool(duration, std::size_t)> on_sleep;

  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  asio::awaitable<void> sleep_until(time_point when) override {
    if (begin_sleep(when)) {
      wake(move_to(when));
      // Still a real suspension, so a race against this sleep is decided by the loop, not by order.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
      co_await timer.async_wait(asio::use_awaitable);
      co_return;
    }
    auto sleeper = std::make_shared<Sleeper>();
    sleeper->when = when;
    {
      std::lock_guard lock(mutex_);
      if (when <= now_) co_return;
      sleepers_.push_back(sleeper);
    }
    struct Leave {
      ManualClock& clock;
      std::shared_ptr<Sleeper> sleeper;
      ~Leave() {
        std::lock_guard lock(clock.mutex_);
        clock.sleepers_.remove(sleeper);
      }
    } leave{*this, sleeper};
    co_await sleeper->wake.wait();
  }

  void block_until(time_point when) override {
    if (begin_sleep(when)) {
      wake(move_to(when));
      return;
    }
    std::unique_lock lock(mutex_);
    if (when <= now_ || released_) return;
    auto mine = blocked_.insert(blocked_.end(), when);
    ++blocks_begun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= when || released_; });
    blocked_.erase(mine);
    changed_.notify_all();
  }

  // Moves time on and wakes every sleeper whose time has come.
  void advance(duration step) {
    std::vector<std::shared_ptr<Sleeper>> due;
    {
      std::lock_guard lock(mutex_);
      due = move_locked(now_ + step);
    }
    wake(due);
  }

  // For a thread that sleeps in ticks: `count` times, waits until a thread is blocked, moves time
  // to its wake and waits until it is blocked again, so the test sees the thread's work for each
  // tick done. False when no thread came back within the wait guard, or the threads were released.
  bool step_thread(int count = 1) {
    for (int i = 0; i < count; ++i) {
      if (!step_thread_late(duration::zero())) return false;
    }
    return true;
  }

  // One step that wakes the thread `late` after its time, as a thread held up elsewhere wakes.
  bool step_thread_late(duration late) {
    auto guard = std::chrono::steady_clock::now() + wait_guard;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, guard, [&] { return !blocked_.empty() || released_; }) || released_) return false;
    auto begun = blocks_begun_;
    auto due = move_locked(*std::min_element(blocked_.begin(), blocked_.end()) + late);
    lock.unlock();
    wake(due);
    lock.lock();
    return changed_.wait_until(lock, guard, [&] {
      return (blocks_begun_ > begun && !blocked_.empty()) || released_;
    }) && !released_;
  }

  // Ends every thread's sleep now and from now on, without moving time: the end of a test whose
  // thread sleeps until the test moves it.
  void release_threads() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Time left for the sleeper that wakes next, when any sleeps.
  std::optional<duration> next_wake() {
    std::lock_guard lock(mutex_);
    std::optional<time_point> earliest;
    for (auto& s : sleepers_) earliest = std::min(earliest.value_or(s->when), s->when);
    for (auto when : blocked_) earliest = std::min(earliest.value_or(when), when);
    if (!earliest) return std::nullopt;
    return *earliest - now_;
  }

  // Every sleep asked for, as the time it was to last.
  std::vector<duration> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  struct Sleeper {
    time_point when;
    core::NotifyOne wake;
  };

  // Records the sleep; true when it runs out at once.
  bool begin_sleep(time_point when) {
    duration length;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      length = std::max(when - now_, duration::zero());
      index = sleeps_.size();
      sleeps_.push_back(length);
    }
    return on_sleep ? on_sleep(length, index) : sleeps_rule_ == Sleeps::run;
  }

  std::vector<std::shared_ptr<Sleeper>> move_to(time_point when) {
    std::lock_guard lock(mutex_);
    return move_locked(when);
  }

  // Time never goes back; the awaiting sleepers due are woken by the caller, outside the lock.
  std::vector<std::shared_ptr<Sleeper>> move_locked(time_point when) {
    now_ = std::max(now_, when);
    changed_.notify_all();
    std::vector<std::shared_ptr<Sleeper>> due;
    for (auto& s : sleepers_) {
      if (s->when <= now_) due.push_back(s);
    }
    return due;
  }

  static void wake(const std::vector<std::shared_ptr<Sleeper>>& due) {
    for (auto& s : due) s->wake.notify_one();
  }

  const Sleeps sleeps_rule_;
  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::list<std::shared_ptr<Sleeper>> sleepers_;
  std::list<time_point> blocked_;
  std::size_t blocks_begun_ = 0;
  bool released_ = false;
  std::vector<duration> sleeps_;
};

}  // namespace larkspool::testkit
