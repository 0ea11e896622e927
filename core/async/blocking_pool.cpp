// On-demand blocking pool.
#include "core/async/blocking_pool.h"

#include <thread>

namespace larkspool::core {

BlockingPool::BlockingPool(std::size_t max_threads, StartHook start_hook, std::chrono::milliseconds linger)
    : max_threads_(max_threads), start_hook_(std::move(start_hook)), linger_(linger) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // Waiting threads count as idle until they wake, and a busy thread may take the job one of them
  // was woken for: so a new thread starts only when the queue outgrows the waiting ones.
  if (jobs_.size() <= idle_) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }
  // At the limit the job waits for the next free thread.
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  if (start_hook_) start_hook_();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();  // exceptions are caught by spawn_blocking's wrapper
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = wake_.wait_for(lock, linger_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // lingered with nothing to do: the queue is empty, so leaving loses nothing
  }
  --threads_;
  gone_.notify_all();
}

}  // namespace larkspool::core
