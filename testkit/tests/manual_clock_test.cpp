/*
 * Checks the clock that tests move by hand, with real threads and a coroutine sleeping on it.
 * Sleepers wait until the test advances or steps the time, or the clock is told to let sleeps run
 * out by themselves. Each case first waits until the clock shows a sleeper registered and then
 * moves the time, since a sleep that starts after an advance counts from the new time. The cases
 * then compare the clock's time, its list of sleeps and the next wake.
 */
#include "testkit/manual_clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "testkit/eventually.h"

namespace larkspool::testkit {
namespace {

using namespace std::chrono_literals;
using duration = ManualClock::duration;

TEST(ManualClock, AThreadAndATaskWakeOnOneTimeAsTheTestMovesIt) {
  ManualClock clock;
  auto start = clock.now();
  std::thread blocked([&] { clock.block_for(10ms); });
  ASSERT_TRUE(eventually([&] { return clock.next_wake() == std::optional<duration>(10ms); }));

  asio::io_context io;
  // Keeps run() from returning for want of work until the test resets it.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto slept = asio::co_spawn(io, clock.sleep_for(30ms), asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock.sleeps().size() == 2; }));

  clock.advance(10ms);
  blocked.join();  // the thread's time has come, the task's not yet
  // next_wake counts from the present: the task's 30 ms less the 10 that have passed.
  EXPECT_EQ(clock.next_wake(), std::optional<duration>(20ms));
  EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
  clock.advance(20ms);
  ASSERT_TRUE(eventually_ready(slept));
  slept.get();
  guard.reset();
  runner.join();
  EXPECT_EQ(clock.now() - start, 30ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<duration>{10ms, 30ms}));
  EXPECT_EQ(clock.next_wake(), std::nullopt);
}

TEST(ManualClock, StepsHandOutOneTickAtATimeUntilTheThreadsAreReleased) {
  ManualClock clock;
  auto start = clock.now();
  std::atomic<int> ticks{0};
  std::atomic<bool> running{true};
  std::thread ticking([&] {
    while (running.load()) {
      clock.block_for(10ms);
      ++ticks;
    }
  });
  ASSERT_TRUE(clock.step_thread(3));
  EXPECT_EQ(ticks.load(), 3);  // each tick's work done, the thread asleep again
  EXPECT_EQ(clock.now() - start, 30ms);
  ASSERT_TRUE(clock.step_thread_late(5ms));
  EXPECT_EQ(ticks.load(), 4);
  // 30 ms from the three steps, then one tick of 10 that comes 5 late.
  EXPECT_EQ(clock.now() - start, 45ms);

  // Cleared before the release, after which block_for returns at once and the loop would spin.
  running.store(false);
  clock.release_threads();
  ticking.join();
  EXPECT_EQ(clock.now() - start, 45ms);  // a release moves no time
  EXPECT_FALSE(clock.step_thread());
  clock.block_for(1h);  // returns at once once released
}

TEST(ManualClock, SleepsRunOutByRuleOrByTheirOwnDecision) {
  ManualClock running(ManualClock::Sleeps::run);
  auto start = running.now();
  running.block_for(5ms);
  running.block_until(start);  // already past: a sleep of nothing
  EXPECT_EQ(running.now() - start, 5ms);
  EXPECT_EQ(running.sleeps(), (std::vector<duration>{5ms, 0ms}));

  // The second sleep waits for the test; the others run out.
  running.on_sleep = [](duration, std::size_t index) { return index != 3; };
  // Indexes count from 0 over the clock's whole life. The two sleeps above were 0 and 1, so these
  // are 2, which runs out, and 3, which waits.
  std::thread sleeper([&] {
    running.block_for(1s);
    running.block_for(2s);
  });
  ASSERT_TRUE(eventually([&] { return running.next_wake() == std::optional<duration>(2s); }));
  EXPECT_EQ(running.now() - start, 1005ms);
  running.advance(2s);
  sleeper.join();
  EXPECT_EQ(running.now() - start, 3005ms);
}

}  // namespace
}  // namespace larkspool::testkit
