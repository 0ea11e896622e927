/*
 * Checks a pool that runs blocking jobs on its own threads, up to a limit. Coroutines hand it work
 * through spawn_blocking and resume on their own executor with the job's result or exception,
 * while post queues a job with no answer. Timing is checked by polling with a bound, so a stuck
 * pool fails a test instead of hanging its loop.
 */
#include "core/blocking_pool.h"

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, ThreadsStartOnDemandWithTheHookAndLeaveWhenIdle) {
  std::atomic<int> hooks{0};
  // The hook counter is declared before the pool, so it outlives the threads that raise it.
  BlockingPool pool(4, [&] { ++hooks; }, 50ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  asio::io_context io;
  auto result = asio::co_spawn(io, [&]() -> asio::awaitable<int> {
    int a = co_await spawn_blocking(pool, [] { return 20; });
    int b = co_await spawn_blocking(pool, [] { return 22; });
    co_return a + b;
  }, asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 42);
  // Two jobs need not mean two threads: the second may find the first one's thread still idle.
  EXPECT_GE(hooks.load(), 1);
  for (int i = 0; i < 200 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, ResumesOnTheCallersExecutorAndCarriesExceptions) {
  BlockingPool pool(2);
  asio::io_context io;
  auto caller = std::this_thread::get_id();
  auto result = asio::co_spawn(io, [&]() -> asio::awaitable<std::string> {
    std::thread::id ran_on;
    co_await spawn_blocking(pool, [&] { ran_on = std::this_thread::get_id(); });
    EXPECT_NE(ran_on, caller);
    // io.run() is called on the test's own thread, so a coroutine resumed on its executor must be
    // back there.
    EXPECT_EQ(std::this_thread::get_id(), caller);
    try {
      co_await spawn_blocking(pool, []() -> int { throw std::runtime_error("disco lleno"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }, asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), "disco lleno");
}

TEST(BlockingPool, JobsBeyondTheLimitWaitTheirTurn) {
  BlockingPool pool(2);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 8; ++i) {
    pool.post([&] {
      int now = ++running;
      int seen = peak.load();
      // A failed exchange reloads seen, so the loop retries against the newest peak and stops once
      // another job has recorded one at least as high.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(5ms);
      --running;
      ++done;
    });
  }
  for (int i = 0; i < 500 && done.load() < 8; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), 8);
  EXPECT_LE(peak.load(), 2);
}

}  // namespace
}  // namespace larkspool::core
