// The runtime's ticks run a timer only while there is a session to serve.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "stream-host/session/runtime/session_sources.h"

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;

struct Rig {
  std::shared_ptr<core::NotifyAll> arming = std::make_shared<core::NotifyAll>();
  bool armed = false;
  asio::io_context io;
  // Keeps the context from stopping while the source waits on nothing but the notification.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  TickSource ticks{io.get_executor(), 1ms, [this] { return armed; }, arming};
  int ticked = 0;
  bool waiting = false;

  // Asks for the next tick, as the runtime's select does after each one.
  void ask() {
    waiting = true;
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          if (co_await ticks()) ++ticked;
          waiting = false;
        },
        asio::detached);
  }
};

TEST(TickSource, WithoutASessionNoTimerIsArmedAndArmingStartsTheTicks) {
  Rig rig;
  rig.ask();
  rig.io.poll();
  EXPECT_TRUE(rig.ticks.idle());
  EXPECT_TRUE(rig.waiting);
  // Nothing is due: with only the wait for arming, the context has no timer to run.
  EXPECT_EQ(rig.io.poll(), 0u);

  rig.armed = true;
  rig.arming->notify_waiters();
  while (rig.waiting) rig.io.run_one();
  EXPECT_EQ(rig.ticked, 1);
  EXPECT_FALSE(rig.ticks.idle());

  // Ticks go on while armed.
  rig.ask();
  while (rig.waiting) rig.io.run_one();
  EXPECT_EQ(rig.ticked, 2);

  // The session ends: the next ask waits for arming again, with no timer.
  rig.armed = false;
  rig.ask();
  rig.io.poll();
  EXPECT_TRUE(rig.ticks.idle());
  EXPECT_TRUE(rig.waiting);
  EXPECT_EQ(rig.ticked, 2);
}

// The runtime can go while a source still waits for arming: the wait ends with the executor.
TEST(TickSource, AWaitOutlivingItsSourceEndsCleanlyWithTheExecutor) {
  auto arming = std::make_shared<core::NotifyAll>();
  asio::io_context io;
  {
    auto ticks = std::make_unique<TickSource>(
        io.get_executor(), 1ms, [] { return false; }, arming);
    asio::co_spawn(
        io, [&ticks]() -> asio::awaitable<void> { (void)co_await (*ticks)(); }, asio::detached);
    io.poll();
    EXPECT_TRUE(ticks->idle());
  }
  arming.reset();
  // The context's shutdown destroys the suspended wait, which unregisters from what it still holds.
}

TEST(TickSource, ArmedBeforeTheFirstAskTicksWithoutANotification) {
  Rig rig;
  rig.armed = true;
  rig.ask();
  while (rig.waiting) rig.io.run_one();
  EXPECT_EQ(rig.ticked, 1);
  EXPECT_FALSE(rig.ticks.idle());
}

}  // namespace
}  // namespace larkspool::stream_host
