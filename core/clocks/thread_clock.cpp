// The real thread clock.
#include "core/clocks/thread_clock.h"

#include <thread>

namespace larkspool::core {

namespace {

// Backs the shared clock with the standard steady clock and sleeps, a length going straight to
// sleep_for instead of through the base's deadline.
class SteadyThreadClock final : public ThreadClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void block_until(time_point when) override { std::this_thread::sleep_until(when); }
  void block_for(duration length) override { std::this_thread::sleep_for(length); }
};

}  // namespace

// Both calls are virtual, so a clock's own time sets the deadline.
void ThreadClock::block_for(duration length) { block_until(now() + length); }

ThreadClock& steady_thread_clock() {
  static SteadyThreadClock clock;
  return clock;
}

}  // namespace larkspool::core
