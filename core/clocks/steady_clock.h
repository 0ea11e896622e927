// Monotonic time as a part reads it, behind an interface so that tests can set it. Threads block
// on a ThreadClock (core/thread_clock.h), tasks await an AwaitingClock (core/async/awaiting_clock.h);
// a test clock can be both, with one time.
#pragma once

#include <chrono>

namespace larkspool::core {

class SteadyClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~SteadyClock() = default;
  // Any thread.
  virtual time_point now() = 0;
};

}  // namespace larkspool::core
