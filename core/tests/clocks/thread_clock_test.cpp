#include "core/clocks/thread_clock.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

using namespace std::chrono_literals;

// Keeps the time asked for and returns at once.
class NotedClock final : public ThreadClock {
 public:
  // The time stands still at 5 s, so a 3 s wait must ask for exactly 8 s.
  time_point now() override { return time_point{} + 5s; }
  void block_until(time_point when) override { until = when; }
  std::optional<time_point> until;
};

TEST(ThreadClock, ABlockForIsABlockUntilNowAndTheLength) {
  NotedClock clock;
  clock.block_for(3s);
  EXPECT_EQ(clock.until, ThreadClock::time_point{} + 8s);
}

TEST(ThreadClock, TheSteadyClockReturnsAtOnceForATimePassedAndAfterAShortSleep) {
  auto& clock = steady_thread_clock();
  EXPECT_EQ(&clock, &steady_thread_clock());  // one shared clock
  auto start = clock.now();
  clock.block_until(start - 1h);
  clock.block_for(1ms);
  // Only lower bounds are checked, because a sleep may overrun by any amount on a busy machine.
  EXPECT_GE(clock.now() - start, 1ms);
  auto deadline = clock.now() + 2ms;
  clock.block_until(deadline);
  EXPECT_GE(clock.now(), deadline);
}

}  // namespace
}  // namespace larkspool::core
