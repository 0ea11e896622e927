// A lock that a task may hold across a suspension (a link write, a write to the driver): waiting
// for it suspends the task instead of blocking a runtime worker. Waiters get it in arrival order.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/async/notify.h"

namespace larkspool::client_vh {

class AsyncMutex {
 public:
  // Held while it lives; moving it moves the hold.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes holding the lock. Cancellable: a cancelled wait never keeps the lock.
  asio::awaitable<Guard> lock();
  // The lock at once, or none when it is held.
  std::optional<Guard> try_lock();

 private:
  void unlock();
  std::mutex mutex_;
  bool locked_ = false;
  core::detail::WaiterQueue waiters_;
};

// A value that only the holder of its lock may use.
template <class T>
struct AsyncLocked {
  AsyncMutex lock;
  T value;
};

}  // namespace larkspool::client_vh
