#include "core/async/select.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <numeric>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace larkspool::core {
namespace {

using namespace std::chrono_literals;

// Runs the context until `future` is ready; false when nothing at all happened for 20 s. The
// future's value is set outside the context, so it may come just after the context ran dry.
template <class T>
bool settle(asio::io_context& io, std::future<T>& future) {
  io.restart();
  while (future.wait_for(0s) != std::future_status::ready) {
    if (io.run_one_for(20s) == 0) return future.wait_for(20s) == std::future_status::ready;
  }
  return true;
}

std::future<void> handle_times(asio::io_context& io, Select& select, int times) {
  return asio::co_spawn(
      io,
      [&select, times]() -> asio::awaitable<void> {
        for (int i = 0; i < times; ++i) co_await select.handle_one();
      },
      asio::use_future);
}

// Yields 1, 2, ... up to `last`, then ends; counts every call.
struct CountingSource {
  std::shared_ptr<int> calls;
  int last = std::numeric_limits<int>::max();
  asio::awaitable<std::optional<int>> operator()() {
    int call = ++*calls;
    if (call > last) co_return std::nullopt;
    co_return call;
  }
};

TEST(Select, RandomIndexStaysInRange) {
  for (std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{8}, std::size_t{9}, std::size_t{1000},
                            std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(count);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(detail::random_index(count), count);
  }
}

TEST(Select, EveryOneOfManyChannelsIsHandledOnce) {
  asio::io_context io;
  Select select(io.get_executor(), program_log());
  constexpr int branches = 200;
  std::vector<int> handled;
  std::vector<MpscSender<int>> senders;
  for (int i = 0; i < branches; ++i) {
    auto [tx, rx] = mpsc_channel<int>();
    tx.send(i);
    senders.push_back(std::move(tx));
    select.add_channel(std::move(rx), [&handled](int value) -> asio::awaitable<void> {
      handled.push_back(value);
      co_return;
    });
  }
  auto done = handle_times(io, select, branches);
  ASSERT_TRUE(settle(io, done));
  done.get();
  std::vector<int> want(branches);
  std::iota(want.begin(), want.end(), 0);
  std::sort(handled.begin(), handled.end());
  EXPECT_EQ(handled, want);
}

// With every branch ready at every turn, each of them still gets its turns: the search starts
// anywhere among all branches, however many there are.
TEST(Select, BranchesThatAreAlwaysReadyShareTheTurns) {
  asio::io_context io;
  Select select(io.get_executor(), program_log());
  constexpr int branches = 100;
  std::vector<int> turns(branches, 0);
  for (int i = 0; i < branches; ++i) {
    select.add_condition([] { return true; },
                         [&turns, i]() -> asio::awaitable<void> {
                           ++turns[i];
                           co_return;
                         });
  }
  auto done = handle_times(io, select, branches * 30);
  ASSERT_TRUE(settle(io, done));
  done.get();
  for (int i = 0; i < branches; ++i) EXPECT_GT(turns[i], 0) << "branch " << i;
}

// A source holds one value; it is asked for the next only once the loop released the first.
TEST(Select, ASourceIsAskedAgainOnlyAfterItsRelease) {
  struct Case {
    Release release;
    int calls_while_handling;
  };
  for (const auto& c : {Case{Release::OnTake, 2}, Case{Release::AfterHandling, 1}}) {
    SCOPED_TRACE(c.calls_while_handling);
    asio::io_context io;
    Select select(io.get_executor(), program_log());
    auto calls = std::make_shared<int>(0);
    NotifyOne proceed;
    std::vector<int> handled;
    select.add_source(
        CountingSource{calls},
        [&](int value) -> asio::awaitable<void> {
          handled.push_back(value);
          co_await proceed.wait();
        },
        c.release);
    io.poll();
    EXPECT_EQ(*calls, 1);  // held, not fetched again

    auto done = handle_times(io, select, 1);
    io.poll();
    EXPECT_EQ(handled, std::vector<int>{1});
    EXPECT_EQ(*calls, c.calls_while_handling);
    proceed.notify_one();
    ASSERT_TRUE(settle(io, done));
    done.get();
    io.poll();
    EXPECT_EQ(*calls, 2);
  }
}

TEST(Select, AnEndedSourceIsNotAskedAgain) {
  asio::io_context io;
  Select select(io.get_executor(), program_log());
  auto calls = std::make_shared<int>(0);
  std::vector<std::string> handled;
  select.add_source(CountingSource{calls, 2}, [&](int value) -> asio::awaitable<void> {
    handled.push_back(std::to_string(value));
    co_return;
  });
  bool flag = false;
  select.add_condition([&] { return flag; },
                       [&]() -> asio::awaitable<void> {
                         handled.push_back("flag");
                         flag = false;
                         co_return;
                       });
  auto first = handle_times(io, select, 2);
  ASSERT_TRUE(settle(io, first));
  first.get();
  io.poll();
  EXPECT_EQ(*calls, 3);  // the third call ended the branch
  flag = true;
  auto second = handle_times(io, select, 1);
  ASSERT_TRUE(settle(io, second));
  second.get();
  io.poll();
  EXPECT_EQ(handled, (std::vector<std::string>{"1", "2", "flag"}));
  EXPECT_EQ(*calls, 3);
}

TEST(Select, AClosedChannelEndsItsBranchAfterItsLastValue) {
  asio::io_context io;
  Select select(io.get_executor(), program_log());
  std::vector<int> handled;
  auto [tx, rx] = mpsc_channel<int>();
  tx.send(1);
  tx.send(2);
  { auto gone = std::move(tx); }
  select.add_channel(std::move(rx), [&](int value) -> asio::awaitable<void> {
    handled.push_back(value);
    co_return;
  });
  bool flag = false;
  select.add_condition([&] { return flag; },
                       [&]() -> asio::awaitable<void> {
                         handled.push_back(0);
                         co_return;
                       });
  auto values = handle_times(io, select, 2);
  ASSERT_TRUE(settle(io, values));
  values.get();
  flag = true;
  auto after = handle_times(io, select, 1);
  ASSERT_TRUE(settle(io, after));
  after.get();
  EXPECT_EQ(handled, (std::vector<int>{1, 2, 0}));
}

TEST(Select, AWakeFromAnotherThreadHasTheConditionsLookedAt) {
  asio::io_context io;
  Select select(io.get_executor(), program_log());
  std::atomic<bool> finished{false};
  bool handled = false;
  select.add_condition([&] { return finished.load(); },
                       [&]() -> asio::awaitable<void> {
                         handled = true;
                         co_return;
                       });
  auto done = handle_times(io, select, 1);
  io.poll();  // nothing ready: the loop waits
  EXPECT_FALSE(handled);
  std::thread worker([&] {
    finished = true;
    select.wake();
  });
  ASSERT_TRUE(settle(io, done));
  worker.join();
  done.get();
  EXPECT_TRUE(handled);
}

TEST(Select, AWaitingLoopCanBeCancelled) {
  asio::io_context io;
  Select select(io.get_executor(), program_log());
  select.add_condition([] { return false; }, []() -> asio::awaitable<void> { co_return; });
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  auto result = ended.get_future();
  asio::co_spawn(io, select.handle_one(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                   ended.set_value(error);
                 }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(settle(io, result));
  auto error = result.get();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), asio::system_error);
}

// A source waiting on a channel, one holding a value and one on a long timer all end once the
// select is gone, and let go of what they owned.
TEST(Select, DestroyingTheSelectStopsEverySource) {
  asio::io_context io;
  auto [tx, rx] = mpsc_channel<int>();
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  struct TimerSource {
    std::shared_ptr<int> owned;
    asio::awaitable<std::optional<int>> operator()() {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
      co_return 1;
    }
  };
  struct HeldSource {
    std::shared_ptr<int> owned;
    asio::awaitable<std::optional<std::shared_ptr<int>>> operator()() { co_return owned; }
  };
  {
    Select select(io.get_executor(), program_log());
    select.add_channel(std::move(rx), [](int) -> asio::awaitable<void> { co_return; });
    select.add_source(TimerSource{owned}, [](int) -> asio::awaitable<void> { co_return; });
    select.add_source(HeldSource{owned}, [](std::shared_ptr<int>) -> asio::awaitable<void> { co_return; });
    owned.reset();
    io.poll();
    EXPECT_FALSE(watch.expired());
  }
  io.run_for(20s);
  EXPECT_TRUE(io.stopped());  // no source is left waiting
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(tx.send(2));  // the channel's receiver went with its branch
}

// A runtime torn down abandons every wait and unwinds the tasks' frames in the order their waits
// are dropped. Here the loop sits in a handler on a long timer (a timer service older than the
// channels', so its waits go last) while the source waits on its channel again: the source's
// frame goes first, and the select, destroyed with the loop's frame after it, must not reach
// into the wait that went with it.
TEST(Select, ARuntimeTornDownUnderABusyLoopLeavesNoStaleCancellation) {
  auto [tx, rx] = mpsc_channel<int>();
  auto handled = std::make_shared<int>(0);
  ASSERT_TRUE(tx.send(1));
  {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [strand, handled, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          asio::steady_timer slow(strand, 1h);
          Select select(strand, program_log());
          select.add_channel(std::move(rx), [&](int) -> asio::awaitable<void> {
            ++*handled;
            co_await slow.async_wait(asio::use_awaitable);
          });
          for (;;) co_await select.handle_one();
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(*handled, 1);
    EXPECT_FALSE(io.stopped());  // the loop and its source are both waiting
    asio::post(strand, [] {});   // work still queued on the strand, as on a busy runtime
  }
  EXPECT_FALSE(tx.send(2));  // the receiver went with the runtime
}

}  // namespace
}  // namespace larkspool::core
