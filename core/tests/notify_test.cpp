#include "core/notify.h"

#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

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

TEST(NotifyOne, KeepsOnePermitForTheNextWait) {
  asio::io_context io;
  NotifyOne notify;
  notify.notify_one();
  notify.notify_one();  // still one permit
  auto f = asio::co_spawn(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    bool first = co_await woke_within(notify.wait(), 1000ms);
    bool second = co_await woke_within(notify.wait(), 30ms);
    co_return std::pair{first, second};
  }, asio::use_future);
  io.run();
  auto [first, second] = f.get();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
}

TEST(NotifyOne, WakesAWaiterFromAnotherThread) {
  asio::io_context io;
  NotifyOne notify;
  auto f = asio::co_spawn(io, woke_within(notify.wait(), 10000ms), asio::use_future);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    notify.notify_one();
  });
  io.run();
  t.join();
  EXPECT_TRUE(f.get());
}

TEST(NotifyOne, CancelledWaiterPassesItsWakeOn) {
  asio::io_context io;
  NotifyOne notify;
  auto f = asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
    // The first wait times out; the notification that follows must not be lost.
    bool early = co_await woke_within(notify.wait(), 10ms);
    notify.notify_one();
    bool later = co_await woke_within(notify.wait(), 1000ms);
    co_return !early && later;
  }, asio::use_future);
  io.run();
  EXPECT_TRUE(f.get());
}

TEST(NotifyAll, WakesEveryCurrentWaiterAndKeepsNothing) {
  asio::io_context io;
  NotifyAll notify;
  auto f = asio::co_spawn(io, [&]() -> asio::awaitable<int> {
    auto a = notify.subscribe(co_await asio::this_coro::executor);
    auto b = notify.subscribe(co_await asio::this_coro::executor);
    notify.notify_waiters();
    int woken = 0;
    if (co_await woke_within(a.wait(), 1000ms)) ++woken;
    if (co_await woke_within(b.wait(), 1000ms)) ++woken;
    auto late = notify.subscribe(co_await asio::this_coro::executor);
    if (co_await woke_within(late.wait(), 20ms)) ++woken;  // registered after: stays asleep
    co_return woken;
  }, asio::use_future);
  io.run();
  EXPECT_EQ(f.get(), 2);
}

}  // namespace
}  // namespace larkspool::core

namespace larkspool::core {
namespace {

// A runtime being torn down abandons its waiting operations before it destroys them; a wake sent
// from a destructor in that window must not reach into an abandoned wait.
TEST(NotifyOne, WakeDuringRuntimeTeardownIsHarmless) {
  NotifyOne first;
  NotifyOne second;
  struct NotifyOnDestroy {
    NotifyOne* target;
    ~NotifyOnDestroy() { target->notify_one(); }
  };
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await first.wait(); }, [](std::exception_ptr) {});
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      NotifyOnDestroy guard{&first};
      co_await second.wait();
    }, [](std::exception_ptr) {});
    io.poll();
  }  // both frames die here, the second one notifying the first's wait
  SUCCEED();
}

}  // namespace
}  // namespace larkspool::core
