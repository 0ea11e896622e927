// A stop that a sleeping thread hears at once: its owner fires it, or its guard does on leaving.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace larkspool::core {

class StopSignal {
 public:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Sleeps the whole pause unless stopped; true when stopped.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> pause) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, pause, [this] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

// Fires its signal when it is destroyed, so whoever holds the signal learns the owner is gone.
class StopOnExit {
 public:
  StopOnExit() : signal_(std::make_shared<StopSignal>()) {}
  ~StopOnExit() { signal_->stop(); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  std::shared_ptr<StopSignal> signal() const { return signal_; }

 private:
  std::shared_ptr<StopSignal> signal_;
};

}  // namespace larkspool::core
