// How a stage's thread waits for the next hand-on when it knows about when it comes. A thread asleep
// on a condition variable runs again only once the scheduler gets to it, which on a busy machine (or
// one that packs threads onto few processors) takes up to milliseconds, and the frame's latency
// carries that. So the waiter sleeps only until shortly before the expected time, then watches for
// the hand-on on its processor for a bounded while, and only past that sleeps until it comes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace larkspool::stream_host {

class HandOnWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Watching starts this long before the expected time and ends this long after it.
  static constexpr std::chrono::microseconds lead{500}, linger{1500};

  // Anything a waiter's readiness depends on changed (a hand-on, a stop): with the stage's notify.
  void poke() { pokes_.fetch_add(1, std::memory_order_release); }

  // Under `lock`, until `ready()`. With an expected time: asleep until `lead` before it, then
  // watching until `linger` after it, then asleep again.
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
            std::optional<Clock::time_point> expected, Ready ready) {
    if (ready()) return;
    if (expected) {
      changed.wait_until(lock, *expected - lead, ready);
      if (!ready()) {
        auto seen = pokes_.load(std::memory_order_acquire);
        auto until = std::max(Clock::now(), *expected) + linger;
        lock.unlock();
        while (pokes_.load(std::memory_order_acquire) == seen && Clock::now() < until) pause();
        lock.lock();
      }
    }
    changed.wait(lock, ready);
  }

 private:
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<std::uint64_t> pokes_{0};
};

}  // namespace larkspool::stream_host
