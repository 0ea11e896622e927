// Watched values: which hands on them wake their watchers.
#include "core/async/watched.h"

#include <chrono>
#include <functional>
#include <future>
#include <string_view>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "testkit/process/spawn_checked.h"

namespace larkspool::core {
namespace {

using namespace std::chrono_literals;

// Whether each hand on the value wakes a task that registered before it. A read that woke its
// watchers would wake a task that reads after registering, and it would never rest.
TEST(Watched, ChangesWakeTheWatchersAndReadsDoNot) {
  struct Case {
    const char* what;
    std::function<void(Watched<int>&)> act;
    bool wakes;
  };
  const Case cases[] = {
      {"set", [](Watched<int>& value) { value.set(2); }, true},
      {"with", [](Watched<int>& value) { value.with([](int& held) { ++held; }); }, true},
      {"close", [](Watched<int>& value) { value.close(); }, true},
      {"read", [](Watched<int>& value) { value.read([](const int& held) { return held; }); }, false},
      {"get", [](Watched<int>& value) { (void)value.get(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    Watched<int> value(1);
    auto waiter = value.subscribe(io.get_executor());
    // Named, so the coroutine's captures outlive the statement that starts it.
    auto wait = [&]() -> asio::awaitable<void> { co_await waiter.wait(); };
    auto woken = testkit::spawn_checked(io, wait());
    io.poll();
    ASSERT_NE(woken.wait_for(0s), std::future_status::ready);
    c.act(value);
    io.restart();
    io.poll();
    EXPECT_EQ(woken.wait_for(0s) == std::future_status::ready, c.wakes);
    EXPECT_EQ(value.closed(), std::string_view(c.what) == "close");
    // No wait outlives the case's context.
    value.close();
    io.restart();
    io.poll();
    EXPECT_EQ(woken.wait_for(0s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace larkspool::core
