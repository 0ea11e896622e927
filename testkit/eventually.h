// Waiting in tests for a state that no notification announces: checked until it holds, within a
// guard that only a fault reaches. A panic reported by a test task ends the wait at once.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include "testkit/task_panics.h"

namespace larkspool::testkit {

// The one guard of every wait; only a fault reaches it, so it costs nothing while cases pass. A
// machine with every core taken runs a case several times slower (a program a test starts, its
// web view and tray, a host making its identity, took most of 20 s there), and a sanitizer a few
// times slower again.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds wait_guard{120};
#else
inline constexpr std::chrono::seconds wait_guard{60};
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
