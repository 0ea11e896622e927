// An owner's tasks end before it does, however the owner ends.
#include "core/async/task_group.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/async/as_result.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"

namespace larkspool::core {
namespace {

using namespace std::chrono_literals;

// Counts in its destructor, so a coroutine holding one is counted whether it returns, throws or
// has its frame destroyed.
struct Counted {
  std::atomic<int>& count;
  ~Counted() { count.fetch_add(1); }
};

// Waits until cancelled, then takes a while more to end, as a connection that closes its socket
// and writes its last line does.
asio::awaitable<void> slow_to_end(std::atomic<int>& started, std::atomic<int>& ended) {
  // Declared before the timer, hence destroyed after it: the count rises once the timer is gone.
  Counted end{ended};
  started.fetch_add(1);
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  // The cancelled wait comes back as a value instead of an exception, so the steps below still
  // run.
  auto [cancelled] = co_await timer.async_wait(as_result);
  (void)cancelled;
  // Without this the coroutine stays marked as cancelled and its next co_await would throw,
  // skipping the slow ending.
  co_await asio::this_coro::reset_cancellation_state();
  timer.expires_after(50ms);
  auto [waited] = co_await timer.async_wait(as_result);
  (void)waited;
}

struct OwnerCase {
  const char* name;
  bool cancelled;  // the owner is cancelled from outside; else its body returns on its own
};
// In both cases the tasks sit on 24 h timers, so they end in time only if the group cancels them.
constexpr OwnerCase owner_cases[] = {{"cancelled from outside", true}, {"body returns", false}};

TEST(OwningTasks, TheOwnerEndsOnlyOnceEachOfItsTasksHasEnded) {
  for (const auto& c : owner_cases) {
    SCOPED_TRACE(c.name);
    testkit::CapturedLog log;
    asio::io_context io;
    // Keeps both run() calls going while nothing is queued; the reset at the end lets them return
    // for the joins.
    auto guard = asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });
    std::thread second([&] { io.run(); });
    std::atomic<int> started{0}, ended{0};
    std::promise<void> body_ready;
    auto ready = body_ready.get_future();
    TaskGroup group(log.log());
    auto body = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) group.spawn(asio::make_strand(io), slow_to_end(started, ended));
      body_ready.set_value();
      if (!c.cancelled) co_return;
      asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
      co_await forever.async_wait(asio::use_awaitable);
    };
    auto strand = asio::make_strand(io);
    asio::cancellation_signal stop;
    auto owner = asio::co_spawn(strand, owning_tasks(group, body()),
                                asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    ASSERT_EQ(ready.wait_for(testkit::wait_guard), std::future_status::ready);
    // When the owner is cancelled from outside, this puts all three tasks past their Counted
    // before the stop is sent.
    ASSERT_TRUE(testkit::eventually([&] { return started.load() == 3; }));
    // A cancellation signal is not thread-safe, so it is emitted on the strand the owner runs on.
    if (c.cancelled) asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(owner.wait_for(testkit::wait_guard), std::future_status::ready);
    // Read with no further waiting: an owner that only asked its tasks to stop would be ready
    // during their 50 ms ending, with fewer than 3 counted.
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(group.running(), 0u);
    if (c.cancelled) {
      EXPECT_THROW(owner.get(), asio::system_error);
    } else {
      EXPECT_NO_THROW(owner.get());
    }
    guard.reset();
    worker.join();
    second.join();
  }
}

}  // namespace
}  // namespace larkspool::core
