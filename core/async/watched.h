// A value behind its own lock whose changes wake the tasks watching it, so a task waits for a state
// to come rather than looking at it again and again.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "core/async/notify.h"
#include "core/locked.h"

namespace larkspool::core {

template <class T>
class Watched {
 public:
  Watched() = default;
  explicit Watched(T value) : value_(std::move(value)) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  // Runs fn(value) under the lock, as Locked::with does, then wakes the watchers: a hand that may
  // write is taken as a change, also when fn throws and poisons the lock. Absent when poisoned.
  template <class F>
  auto with(F&& fn) {
    try {
      auto result = value_.with(std::forward<F>(fn));
      changes_.notify_waiters();
      return result;
    } catch (...) {
      changes_.notify_waiters();
      throw;
    }
  }

  // Runs fn(value) under the lock and wakes nobody; absent when poisoned.
  template <class F>
  auto read(F&& fn) const {
    return value_.with([&](T& value) { return fn(std::as_const(value)); });
  }

  // A copy; absent when poisoned.
  std::optional<T> get() const { return value_.get(); }

  // False (the value unchanged, nobody woken) when poisoned.
  bool set(T value) {
    if (!value_.set(std::move(value))) return false;
    changes_.notify_waiters();
    return true;
  }

  bool poisoned() const { return value_.poisoned(); }

  // A registration to take before looking at the value (or at `closed`): a change or the close
  // after it wakes its wait, which completes on `executor`.
  NotifyAll::Waiter subscribe(const asio::any_io_executor& executor) { return changes_.subscribe(executor); }

  // Says no change is to be waited for any more (its writer has gone) and wakes every watcher. The
  // value stays, to read and to write.
  void close() {
    closed_.store(true);
    changes_.notify_waiters();
  }
  bool closed() const { return closed_.load(); }

 private:
  mutable Locked<T> value_;
  NotifyAll changes_;
  std::atomic<bool> closed_{false};
};

}  // namespace larkspool::core
