// The video loop's clock: the deadline wait the paced sender uses, and the plain sleeps of the
// capture side.
#pragma once

#include <chrono>

namespace larkspool::stream_host {

// The loop's deadline wait as the paced hand-over sees it.
class DeadlineClock {
 public:
  virtual ~DeadlineClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_until_deadline(std::chrono::steady_clock::time_point deadline) = 0;
};

// The loop's monotonic clock, its plain sleeps and its deadline wait; tests drive their own.
class LoopClock : public DeadlineClock {
 public:
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

}  // namespace larkspool::stream_host
