/*
 * Checks with a fixed clock which deadline sleep_for hands to sleep_until, then with the shared
 * steady clock that a sleep takes real time; each coroutine advances only while io.run() drives
 * its context, so the future is read after that.
 */
#include "core/async/awaiting_clock.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace larkspool::core {
namespace {

using namespace std::chrono_literals;

// Keeps the time asked for and ends every sleep at once.
class NotedClock final : public AwaitingClock {
 public:
  time_point now() override { return time_point{} + 5s; }
  asio::awaitable<void> sleep_until(time_point when) override {
    until = when;
    co_return;
  }
  std::optional<time_point> until;
};

TEST(AwaitingClock, ASleepForIsASleepUntilNowAndTheLength) {
  asio::io_context io;
  NotedClock clock;
  auto done = asio::co_spawn(io, clock.sleep_for(3s), asio::use_future);
  io.run();
  done.get();
  // 5s from the fixed now plus the 3s asked for; an `until` left empty would fail too.
  EXPECT_EQ(clock.until, AwaitingClock::time_point{} + 8s);
}

TEST(AwaitingClock, TheSteadyClockWakesAtOnceForATimePassedAndAfterAShortSleep) {
  asio::io_context io;
  auto clock = steady_awaiting_clock();
  EXPECT_EQ(clock, steady_awaiting_clock());  // one shared clock
  auto start = clock->now();
  auto slept = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await clock->sleep_until(start - 1h);
        co_await clock->sleep_for(1ms);
      },
      asio::use_future);
  io.run();
  slept.get();
  // Only a lower bound, since a busy machine may wake the sleep late.
  EXPECT_GE(clock->now() - start, 1ms);
}

}  // namespace
}  // namespace larkspool::core
