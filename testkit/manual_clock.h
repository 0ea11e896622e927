// An awaiting clock that moves only when the test says: sleepers wake as the test steps past
// their time.
#pragma once

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async/awaiting_clock.h"
#include "core/async/notify.h"

namespace larkspool::testkit {

class ManualClock final : public core::AwaitingClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  asio::awaitable<void> sleep_until(time_point when) override {
    auto sleeper = std::make_shared<Sleeper>();
    sleeper->when = when;
    {
      std::lock_guard lock(mutex_);
      if (when <= now_) co_return;
      sleepers_.push_back(sleeper);
      requested_.push_back(when - now_);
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

  // Moves time on and wakes every sleeper whose time has come.
  void advance(duration step) {
    std::vector<std::shared_ptr<Sleeper>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      for (auto& s : sleepers_) {
        if (s->when <= now_) due.push_back(s);
      }
    }
    for (auto& s : due) s->wake.notify_one();
  }

  // Time left for the sleeper that wakes next, when any sleeps.
  std::optional<duration> next_wake() {
    std::lock_guard lock(mutex_);
    if (sleepers_.empty()) return std::nullopt;
    auto earliest = std::min_element(sleepers_.begin(), sleepers_.end(),
                                     [](const auto& a, const auto& b) { return a->when < b->when; });
    return (*earliest)->when - now_;
  }

  std::size_t sleeping() {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
  }

  // Every sleep asked for, as the time it was to last.
  std::vector<duration> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  struct Sleeper {
    time_point when;
    core::NotifyOne wake;
  };

  std::mutex mutex_;
  time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::list<std::shared_ptr<Sleeper>> sleepers_;
  std::vector<duration> requested_;
};

}  // namespace larkspool::testkit
