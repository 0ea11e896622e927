// Waiting in tests for a state that no notification announces: checked until it holds, within a
// guard that only a fault reaches. A panic reported by a test task ends the wait at once.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "testkit/task_panics.h"

namespace larkspool::testkit {

// The one guard of every wait; generous, so a loaded machine never reaches it. Under a sanitizer
// the whole program runs a few times slower, and a program a test starts (its web view and tray, a
// host making its identity) takes most of the plain guard on a busy machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds wait_guard{60};
#else
inline constexpr std::chrono::seconds wait_guard{20};
#endif

// True once pred holds; false when the guard passes first or a task panicked (the test then
// fails on its own).
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds guard = wait_guard) {
  auto end = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (task_panicked() || std::chrono::steady_clock::now() > end) return false;
    // The re-check interval of a state without a notification, not a wait for time to pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// True once the future holds its value or exception, by the same rules.
template <class T>
bool eventually_ready(const std::future<T>& future, std::chrono::milliseconds guard = wait_guard) {
  return eventually([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, guard);
}

}  // namespace larkspool::testkit
