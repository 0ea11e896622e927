// A value behind its own lock that is marked poisoned when an exception leaves a critical section.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace larkspool::core {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs fn(value) under the lock. Absent when the lock is poisoned; an exception from fn
  // poisons the lock and goes on up.
  template <class F>
  auto with(F&& fn) -> std::optional<
      std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, bool, std::invoke_result_t<F, T&>>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        fn(value_);
        return true;
      } else {
        return fn(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // A copy; absent when poisoned.
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    return value_;
  }

  // False (and the value unchanged) when poisoned.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    value_ = std::move(value);
    return true;
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

// True when the slot holds a value; false when empty or its lock is broken.
template <class T>
bool slot_has_value(Locked<std::optional<T>>& slot) {
  auto held = slot.with([](std::optional<T>& value) { return value.has_value(); });
  return held.value_or(false);
}

}  // namespace larkspool::core
