// Monotonic time as a part reads it, behind an interface so that tests can set it.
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
