#include "core/async/task.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/panic.h"

namespace larkspool::core {
namespace {

TEST(DescribeTaskEnd, EveryKind) {
  struct Case {
    TaskEnd end;
    std::string want;
  };
  const Case cases[] = {
      {{TaskEnd::Kind::Returned, 7, Result<void>{}, std::nullopt}, "Ok(())"},
      {{TaskEnd::Kind::Returned, 7, std::unexpected(Error{Errc::io, "uno", {}}), std::nullopt}, "Err(uno)"},
      {{TaskEnd::Kind::Returned, 7, std::unexpected(Error{Errc::io, "uno", {"dos"}}), std::nullopt},
       "Err(uno\n\nCaused by:\n    dos)"},
      {{TaskEnd::Kind::Returned, 7, std::unexpected(Error{Errc::io, "uno", {"dos", "tres"}}), std::nullopt},
       "Err(uno\n\nCaused by:\n    0: dos\n    1: tres)"},
      {{TaskEnd::Kind::Panicked, 3, {}, std::string("dijo \"no\"\\\n")}, R"(task 3 panicked with message "dijo \"no\"\\\n")"},
      {{TaskEnd::Kind::Panicked, 3, {}, std::nullopt}, "task 3 panicked"},
      {{TaskEnd::Kind::Cancelled, 4, {}, std::nullopt}, "task 4 was cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_task_end(c.end), c.want);
}

TEST(RunTask, ReportsPanicsWithTheirMessage) {
  asio::io_context io;
  auto end = asio::co_spawn(io, run_task(io.get_executor(), []() -> asio::awaitable<Result<void>> {
    panic("roto");
    co_return Result<void>{};
  }()), asio::use_future);
  io.run();
  auto got = end.get();
  EXPECT_EQ(got.kind, TaskEnd::Kind::Panicked);
  EXPECT_EQ(got.message, std::optional<std::string>("roto"));
}

TEST(DescribePanic, LocationThenMessage) {
  try {
    panic("falló");
  } catch (...) {
    auto text = describe_panic(std::current_exception());
    EXPECT_NE(text.find("task_test.cpp:"), std::string::npos);
    EXPECT_NE(text.find("\nfalló"), std::string::npos);
  }
}

}  // namespace
}  // namespace larkspool::core
