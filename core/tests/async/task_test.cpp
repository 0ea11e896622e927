/*
 * Checks how a spawned task's end is reported, whether it returned, panicked or was cancelled.
 * run_task wraps a coroutine and yields a TaskEnd, which the tests collect through a future, and
 * describe_task_end turns such a value into text. Panics must also reach the log handed to
 * run_task, while cancellations must leave it empty. The cancellation test drives one io_context
 * from four threads, so its strands are what keep each coroutine's steps in order.
 */
#include "core/async/task.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

#include "core/log/panic.h"
#include "testkit/log/captured_log.h"

namespace larkspool::core {
namespace {

TEST(DescribeTaskEnd, EveryKind) {
  struct Case {
    TaskEnd end;
    std::string want;
  };
  // Each end lists its kind, task number, result and panic message. The number 7 appears in no
  // Returned text, since only panics and cancellations name their task. A single cause is printed
  // bare, while two or more are numbered from 0.
  const Case cases[] = {
      {{TaskEnd::Kind::Returned, 7, Result<void>{}, std::nullopt}, "Ok(())"},
      {{TaskEnd::Kind::Returned, 7, std::unexpected(Error{Errc::io, "uno", {}}), std::nullopt}, "Err(uno)"},
      {{TaskEnd::Kind::Returned, 7, std::unexpected(Error{Errc::io, "uno", {"dos"}}), std::nullopt},
       "Err(uno\n\nCaused by:\n    dos)"},
      {{TaskEnd::Kind::Returned, 7, std::unexpected(Error{Errc::io, "uno", {"dos", "tres"}}), std::nullopt},
       "Err(uno\n\nCaused by:\n    0: dos\n    1: tres)"},
      {{TaskEnd::Kind::Panicked, 3, {}, std::string("dijo \"no\"\\\n")},
       R"(task 3 panicked with message "dijo \"no\"\\\n")"},
      {{TaskEnd::Kind::Panicked, 3, {}, std::nullopt}, "task 3 panicked"},
      {{TaskEnd::Kind::Cancelled, 4, {}, std::nullopt}, "task 4 was cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_task_end(c.end), c.want);
}

// The panic is reported to the awaiting task and written, with where it happened, to the log the
// task was run with.
TEST(RunTask, ReportsPanicsWithTheirMessage) {
  testkit::CapturedLog log;
  asio::io_context io;
  auto end = asio::co_spawn(io,
                            run_task(
                                io.get_executor(),
                                []() -> asio::awaitable<Result<void>> {
                                  panic("roto");
                                  // The co_return is never reached, but it makes the lambda a
                                  // coroutine. Without it the body would run as a plain function,
                                  // and the panic would escape before run_task was even called.
                                  co_return Result<void>{};
                                }(),
                                log.log()),
                            asio::use_future);
  // No other thread runs this context, so it has to run to its end before get(), which would
  // otherwise block for ever.
  io.run();
  auto got = end.get();
  EXPECT_EQ(got.kind, TaskEnd::Kind::Panicked);
  EXPECT_EQ(got.message, std::optional<std::string>("roto"));
  auto lines = log.matching("PÁNICO en el hilo ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("task_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\nroto")) << lines[0];
}

// The awaiting task is cancelled on its own strand while the task it runs works on another strand
// of the same workers, re-arming its timer's cancellation slot all the while; the cancellation must
// reach it through its own strand (the sanitizer builds see the race when it does not).
TEST(RunTask, ACancellationFromTheAwaitingStrandReachesATaskOnAnother) {
  asio::io_context io;
  // Without the guard, run() would return in any worker that found the context out of work, such
  // as before the first round.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });
  testkit::CapturedLog log;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto awaiting = asio::make_strand(io.get_executor());
    auto running = asio::make_strand(io.get_executor());
    auto started = std::make_shared<std::atomic<bool>>(false);
    // The lambda captures nothing and takes what it needs as parameters, because parameters are
    // kept in the coroutine's own frame.
    auto busy = [](asio::any_io_executor at,
                   std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<Result<void>> {
      asio::steady_timer timer(at);
      // The loop has no exit of its own: it ends when a cancelled wait throws out of the co_await.
      for (;;) {
        started->store(true);
        timer.expires_after(std::chrono::microseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    asio::cancellation_signal stop;
    auto end = asio::co_spawn(awaiting, run_task(running, busy(running, started), log.log()),
                              asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    while (!started->load()) std::this_thread::yield();
    // A cancellation signal does no locking, so it is emitted on the strand where the awaiting
    // coroutine installs its slot handlers. Emitting from the test's thread would race with them.
    asio::post(awaiting, [&stop] { stop.emit(asio::cancellation_type::terminal); });
    // The wait is bounded because a task the cancellation never reached would loop on, and get()
    // would never return.
    ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(end.get().kind, TaskEnd::Kind::Cancelled);
  }
  EXPECT_TRUE(log.lines().empty());  // a cancellation is no panic
  // The guard has to go before the joins, or the workers' run() calls would never return.
  work.reset();
  for (auto& worker : workers) worker.join();
}

TEST(DescribePanic, LocationThenMessage) {
  try {
    panic("falló");
  } catch (...) {
    auto text = describe_panic(std::current_exception());
    // Only the file name and colon are matched, so that moving the panic to another line does not
    // break the test.
    EXPECT_NE(text.find("task_test.cpp:"), std::string::npos);
    EXPECT_NE(text.find("\nfalló"), std::string::npos);
  }
}

}  // namespace
}  // namespace larkspool::core
