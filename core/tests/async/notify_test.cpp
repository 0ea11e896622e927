#include "core/async/notify.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "testkit/process/spawn_checked.h"

namespace larkspool::core {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

// True when wait() finished before the deadline.
asio::awaitable<bool> woke_within(asio::awaitable<void> wait, std::chrono::milliseconds deadline) {
  auto result = co_await (std::move(wait) || sleep_for(deadline));
  co_return result.index() == 0;
}

bool ready(std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

// Runs what the waits can do now: once it returns, a wait not done is parked. (The futures come
// from spawn_checked, whose results are in before poll returns; use_future's arrive later.)
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(NotifyOne, KeepsOnePermitForTheNextWait) {
  asio::io_context io;
  NotifyOne notify;
  notify.notify_one();
  notify.notify_one();  // still one permit
  auto first = testkit::spawn_checked(io, notify.wait());
  settle(io);
  EXPECT_TRUE(ready(first));
  auto second = testkit::spawn_checked(io, notify.wait());
  settle(io);
  EXPECT_FALSE(ready(second)) << "a second permit was kept";
  notify.notify_one();
  io.run_for(20s);
  EXPECT_TRUE(ready(second));
}

TEST(NotifyOne, WakesAWaiterFromAnotherThread) {
  asio::io_context io;
  NotifyOne notify;
  auto woken = testkit::spawn_checked(io, notify.wait());
  settle(io);
  ASSERT_FALSE(ready(woken));
  std::thread t([&] { notify.notify_one(); });
  io.run_for(20s);
  t.join();
  EXPECT_TRUE(ready(woken));
}

TEST(NotifyOne, CancelledWaiterPassesItsWakeOn) {
  asio::io_context io;
  NotifyOne notify;
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        // The first wait times out; the notification that follows must not be lost.
        bool early = co_await woke_within(notify.wait(), 10ms);
        notify.notify_one();
        bool later = co_await woke_within(notify.wait(), 1000ms);
        co_return !early && later;
      },
      asio::use_future);
  io.run();
  EXPECT_TRUE(f.get());
}

TEST(NotifyAll, WakesEveryCurrentWaiterAndKeepsNothing) {
  asio::io_context io;
  NotifyAll notify;
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        auto a = notify.subscribe(co_await asio::this_coro::executor);
        auto b = notify.subscribe(co_await asio::this_coro::executor);
        notify.notify_waiters();
        int woken = 0;
        if (co_await woke_within(a.wait(), 1000ms)) ++woken;
        if (co_await woke_within(b.wait(), 1000ms)) ++woken;
        co_return woken;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(f.get(), 2);

  // Registered after that notification: asleep until the next one.
  // Named, so the coroutine's captures outlive the statement that starts it.
  auto wait_late = [&]() -> asio::awaitable<void> {
    auto waiter = notify.subscribe(co_await asio::this_coro::executor);
    co_await waiter.wait();
  };
  auto late = testkit::spawn_checked(io, wait_late());
  settle(io);
  EXPECT_FALSE(ready(late));
  notify.notify_waiters();
  io.run_for(20s);
  EXPECT_TRUE(ready(late));
}

}  // namespace
}  // namespace larkspool::core

namespace larkspool::core {
namespace {

// A runtime being torn down abandons its waiting operations before it destroys them; a wake sent
// from a destructor in that window must not reach into an abandoned wait, nor be lost: whichever
// frame dies first, the wake is kept for the next wait on the same signal.
TEST(NotifyOne, WakeDuringRuntimeTeardownIsHarmless) {
  NotifyOne first;
  NotifyOne second;
  struct NotifyOnDestroy {
    NotifyOne* target;
    ~NotifyOnDestroy() { target->notify_one(); }
  };
  {
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await first.wait(); }, [](std::exception_ptr) {});
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          NotifyOnDestroy guard{&first};
          co_await second.wait();
        },
        [](std::exception_ptr) {});
    io.poll();
  }  // both frames die here, the second one notifying the first's wait
  asio::io_context after;
  auto woken = testkit::spawn_checked(after, first.wait());
  auto asleep = testkit::spawn_checked(after, second.wait());
  settle(after);
  EXPECT_TRUE(ready(woken)) << "the wake sent during the teardown was lost";
  EXPECT_FALSE(ready(asleep)) << "a signal nobody notified woke";
  second.notify_one();
  after.run_for(20s);
  EXPECT_TRUE(ready(asleep));
}

}  // namespace
}  // namespace larkspool::core
