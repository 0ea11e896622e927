// On-demand blocking pool.
#include "core/async/blocking_pool.h"

#include <algorithm>
#include <string>
#include <thread>

namespace larkspool::core {

namespace {
// How long a context's destruction waits quietly for its jobs before it says what it waits for.
constexpr std::chrono::seconds quiet_wait{10};
}  // namespace

namespace detail {

void BlockingLedger::begin(const Log& log) {
  std::lock_guard lock(mutex_);
  ++in_flight_;
  log_ = log;
}

void BlockingLedger::shutdown() {
  std::unique_lock lock(mutex_);
  if (idle_.wait_for(lock, quiet_wait, [&] { return in_flight_ == 0; })) return;
  // Jobs in flight were counted in with a log.
  log_->line("esperando a " + std::to_string(in_flight_) +
             " trabajo(s) bloqueante(s) antes de cerrar su contexto de ejecución");
  idle_.wait(lock, [&] { return in_flight_ == 0; });
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t max_threads, Log log, StartHook start_hook, std::chrono::milliseconds linger)
    : max_threads_(max_threads), start_hook_(std::move(start_hook)), linger_(linger), log_(std::move(log)) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
    all = std::move(workers_);
  }
  for (auto& thread : all) thread.join();
}

std::vector<std::thread> BlockingPool::take_ended() {
  std::vector<std::thread> ended;
  for (auto id : ended_) {
    auto found = std::find_if(workers_.begin(), workers_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (found == workers_.end()) continue;
    ended.push_back(std::move(*found));
    workers_.erase(found);
  }
  ended_.clear();
  return ended;
}

void BlockingPool::post(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ended = take_ended();
    // Waiting threads count as idle until they wake, and a busy thread may take the job one of
    // them was woken for: so a new thread starts only when the queue outgrows the waiting ones.
    if (jobs_.size() <= idle_) {
      wake_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      workers_.emplace_back([this] { worker(); });
    }
    // At the limit the job waits for the next free thread.
  }
  for (auto& thread : ended) thread.join();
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
  ended_.push_back(std::this_thread::get_id());
  gone_.notify_all();
}

}  // namespace larkspool::core
