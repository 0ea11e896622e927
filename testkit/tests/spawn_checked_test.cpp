/*
 * Checks that a coroutine started through spawn_checked hands its value or exception to a future,
 * and that a panic also reaches the process-wide record as it happens. A cancelled task still
 * throws from its future but is not reported. The last case shows the other side of that record:
 * eventually() stops looking once a panic is on it. Panics are raised here on purpose, so each
 * case first puts its own handler in place of the one that fails the test.
 */
#include "testkit/process/spawn_checked.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/log/panic.h"
#include "testkit/eventually.h"
#include "testkit/task_panics.h"

namespace larkspool::testkit {
namespace {

// Keeps the reports of one test to itself instead of failing it; test_main's handler comes back
// at the end.
class CapturedPanics {
 public:
  CapturedPanics() : previous_(set_task_panic_handler([this](const std::string& m) { messages_.push_back(m); })) {}
  ~CapturedPanics() {
    // The old handler returns first and then the flag is cleared, so later waits don't give up
    // over a panic this test wanted.
    set_task_panic_handler(std::move(previous_));
    clear_task_panics();
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  // Declared before previous_, whose initializer installs the handler: the list must exist before
  // a report can arrive.
  std::vector<std::string> messages_;
  TaskPanicHandler previous_;
};

TEST(SpawnChecked, AValueComesThroughTheFuture) {
  CapturedPanics captured;
  asio::io_context io;
  auto sum = spawn_checked(io, []() -> asio::awaitable<int> { co_return 20 + 22; }());
  auto done = spawn_checked(io, []() -> asio::awaitable<void> { co_return; }());
  io.run();
  EXPECT_EQ(sum.get(), 42);
  done.get();
  EXPECT_TRUE(captured.messages().empty());
  EXPECT_FALSE(task_panicked());
}

TEST(SpawnChecked, APanicIsReportedAsItHappensWithItsMessage) {
  CapturedPanics captured;
  asio::io_context io;
  auto failed = spawn_checked(io, []() -> asio::awaitable<int> {
    core::panic("se rompió");
    co_return 0;
  }());
  io.run();
  ASSERT_EQ(captured.messages().size(), 1u);
  EXPECT_TRUE(captured.messages()[0].ends_with("\nse rompió")) << captured.messages()[0];
  EXPECT_NE(captured.messages()[0].find("spawn_checked_test.cpp:"), std::string::npos) << captured.messages()[0];
  EXPECT_TRUE(task_panicked());
  // The report does not use the exception up; the future still throws it.
  EXPECT_THROW(failed.get(), core::Panic);
}

TEST(SpawnChecked, ACancelledTaskIsNoPanic) {
  CapturedPanics captured;
  asio::io_context io;
  asio::cancellation_signal signal;
  auto parked = spawn_checked(
      io,
      []() -> asio::awaitable<void> {
        // A timer that never expires, so cancellation is the one way out.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::use_awaitable);
      }(),
      signal.slot());
  // Needed before the signal, so that it finds an operation waiting.
  io.poll();  // parked on its timer
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_THROW(parked.get(), asio::system_error);
  EXPECT_TRUE(captured.messages().empty());
  EXPECT_FALSE(task_panicked());
}

TEST(Eventually, GivesUpAtOnceAfterAPanic) {
  CapturedPanics captured;
  int checks = 0;
  EXPECT_TRUE(eventually([&] { return ++checks == 3; }));
  EXPECT_EQ(checks, 3);
  report_task_panic(std::make_exception_ptr(std::runtime_error("roto")));
  checks = 0;
  EXPECT_FALSE(eventually([&] {
    ++checks;
    return false;
  }));
  EXPECT_EQ(checks, 1);  // no second look: the guard was never waited out
  // An exception not thrown by core::panic carries no place in the source, and the message says so
  // on its first line.
  EXPECT_EQ(captured.messages(), std::vector<std::string>{"(sin ubicación)\nroto"});
}

}  // namespace
}  // namespace larkspool::testkit
