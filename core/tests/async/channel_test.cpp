/*
 * Drives mpsc, broadcast and oneshot channels from both ends, checking order, wakes across
 * threads, lost values and what one end sees once the other is gone. Sends are plain calls made
 * outside any coroutine, while awaited receives need an io_context that some thread runs. A
 * structured binding lives to the end of its scope, so an end is dropped early by moving it into a
 * local of an inner block.
 */
#include "core/async/channel.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "testkit/process/spawn_checked.h"

namespace larkspool::core {
namespace {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that ran out of work stays stopped, and run() would then return at once; restarting
  // lets one context serve several calls.
  io.restart();
  io.run();
  return future.get();
}

TEST(Mpsc, KeepsOrderAcrossSendersAndThreads) {
  asio::io_context io;
  auto [tx, rx] = mpsc_channel<int>();
  std::thread a([tx = tx] {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  std::thread b([tx = tx] {
    for (int i = 1000; i < 2000; ++i) tx.send(i);
  });
  // Each thread's copy of the sender is gone after its join, and the move below gives up the last
  // one. Only then does recv() come back empty after the queued values, which ends the receiving
  // loop.
  a.join();
  b.join();
  { auto dropped = std::move(tx); }
  auto got = run(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> all;
    while (auto v = co_await rx.recv()) all.push_back(*v);
    co_return all;
  }());
  ASSERT_EQ(got.size(), 2000u);
  // Each starts one below its sender's first value, so 0 and 1000 pass. The threads may interleave
  // freely: 0, 1000, 1 is fine, but 1, 0 or a repeated value fails.
  int last_a = -1, last_b = 999;
  for (int v : got) {
    if (v < 1000) {
      EXPECT_GT(v, last_a);
      last_a = v;
    } else {
      EXPECT_GT(v, last_b);
      last_b = v;
    }
  }
}

TEST(Mpsc, ReceiverWakesForSendFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = mpsc_channel<std::string>();
  auto got = testkit::spawn_checked(io, rx.recv());  // its result is in before poll returns
  io.poll();                                         // everything that could run has: the receiver is parked
  ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::thread sender([tx = std::move(tx)] { tx.send("hola"); });
  // Returns as soon as the receive has finished, so the 20 seconds are spent only when the wake is
  // missing.
  io.run_for(std::chrono::seconds(20));
  sender.join();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the send did not wake it";
  auto value = got.get();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "hola");
}

TEST(Mpsc, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = mpsc_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  // The unread 1 still in the queue does not keep the channel open.
  EXPECT_FALSE(tx.send(2));
}

TEST(Broadcast, NoReceiverDropsAtOnce) {
  auto [tx, rx] = broadcast_channel<std::string>(64);
  { auto released = std::move(rx); }
  EXPECT_FALSE(tx.send("perdido"));
  auto late = tx.subscribe();
  EXPECT_FALSE(late.try_recv().has_value());  // nothing held back for later receivers
}

TEST(Broadcast, SlowReceiverLosesOldestAndCarriesOn) {
  auto [tx, rx] = broadcast_channel<int>(64);
  // 65 values into room for 64 push out the oldest, 0. The receiver is told of one missed value
  // first, then reads 1 to 64.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(tx.send(i));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<Lagged>(*first));
  EXPECT_EQ(std::get<Lagged>(*first).missed, 1u);
  for (int i = 1; i < 65; ++i) {
    auto item = rx.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<int>(*item));
    EXPECT_EQ(std::get<int>(*item), i);
  }
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  asio::io_context io;
  auto [tx, rx] = broadcast_channel<int>(8);
  auto rx2 = tx.subscribe();
  std::mutex mutex;
  std::condition_variable changed;
  int taken = 0;
  auto reader = [&](BroadcastReceiver<int>& r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto item = co_await r.recv();
      if (std::holds_alternative<Closed>(item)) break;
      // A Lagged item adds nothing here but still counts as taken below, so a loss shows up in the
      // final comparison.
      if (auto* v = std::get_if<int>(&item)) got.push_back(*v);
      {
        std::lock_guard lock(mutex);
        ++taken;
      }
      changed.notify_all();
    }
    co_return got;
  };
  auto f1 = asio::co_spawn(io, reader(rx), asio::use_future);
  auto f2 = asio::co_spawn(io, reader(rx2), asio::use_future);
  std::thread runner([&] { io.run(); });
  // Each value waits until both readers have taken the one before, so every send finds them
  // parked or about to park: a wake per value, across threads.
  for (int i = 0; i < 5; ++i) {
    tx.send(i);
    std::unique_lock lock(mutex);
    // The count covers both readers: 2 after value 0, 10 after value 4.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return taken == 2 * (i + 1); })) << i;
  }
  { auto closed = std::move(tx); }
  // Dropping the sender gives both readers Closed; their ends leave the context without work, so
  // run() returns and the join can finish.
  runner.join();
  std::vector<int> want{0, 1, 2, 3, 4};
  EXPECT_EQ(f1.get(), want);
  EXPECT_EQ(f2.get(), want);
}

TEST(Oneshot, DeliversOnceAndReportsDroppedSender) {
  asio::io_context io;
  {
    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_TRUE(tx.send(7));
    // The first value is still unread, yet a second is refused and does not replace it.
    EXPECT_FALSE(tx.send(8));
    EXPECT_EQ(run(io, rx.recv()), std::optional<int>(7));
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(io, rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace
}  // namespace larkspool::core
