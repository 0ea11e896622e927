// A steady clock that threads sleep on: the pauses and deadlines of the program's own threads,
// behind an interface so that tests can move time instead of waiting for it.
#pragma once

#include "core/clocks/steady_clock.h"

namespace larkspool::core {

class ThreadClock : public virtual SteadyClock {
 public:
  // Blocks the calling thread until `when`; a time already past returns at once.
  virtual void block_until(time_point when) = 0;
  // Blocks the calling thread for `length`; by default a block until now() + length.
  virtual void block_for(duration length);
};

// std::chrono::steady_clock and the standard library's sleeps; one shared clock.
ThreadClock& steady_thread_clock();

}  // namespace larkspool::core
