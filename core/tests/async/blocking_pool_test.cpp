#include "core/async/blocking_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"

namespace larkspool::core {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, ThreadsStartOnDemandWithTheHookAndLeaveWhenIdle) {
  std::atomic<int> hooks{0};
  BlockingPool pool(
      4, program_log(), [&] { ++hooks; }, 50ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  asio::io_context io;
  auto result = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        int a = co_await spawn_blocking(pool, [] { return 20; });
        int b = co_await spawn_blocking(pool, [] { return 22; });
        co_return a + b;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 42);
  EXPECT_GE(hooks.load(), 1);
  EXPECT_TRUE(testkit::eventually([&] { return pool.thread_count() == 0; })) << "threads stayed after their linger";
}

TEST(BlockingPool, ResumesOnTheCallersExecutorAndCarriesExceptions) {
  BlockingPool pool(2, program_log());
  asio::io_context io;
  auto caller = std::this_thread::get_id();
  auto result = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        std::thread::id ran_on;
        co_await spawn_blocking(pool, [&] { ran_on = std::this_thread::get_id(); });
        EXPECT_NE(ran_on, caller);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        try {
          co_await spawn_blocking(pool, []() -> int { throw std::runtime_error("disco lleno"); });
        } catch (const std::runtime_error& e) {
          co_return e.what();
        }
        co_return "no exception";
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), "disco lleno");
}

TEST(BlockingPool, JobsBeyondTheLimitWaitTheirTurn) {
  BlockingPool pool(2, program_log());
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, peak = 0, done = 0;
  bool open = false;
  for (int i = 0; i < 8; ++i) {
    pool.post([&] {
      std::unique_lock lock(mutex);
      peak = std::max(peak, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return open; });  // held until the test has looked
      --running;
      ++done;
      changed.notify_all();
    });
  }
  // Threads start as jobs are posted, so the count is settled once the posts returned.
  EXPECT_EQ(pool.thread_count(), 2u);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, testkit::wait_guard, [&] { return running == 2; }));
  EXPECT_EQ(peak, 2);  // two held jobs, six waiting for a thread
  open = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, testkit::wait_guard, [&] { return done == 8; }));
  EXPECT_EQ(peak, 2);
}

// An executor that counts its live copies, so a copy released twice shows as a count below one.
class CountingExecutor {
 public:
  CountingExecutor(asio::io_context::executor_type inner, std::atomic<int>& live) : inner_(inner), live_(&live) {
    ++*live_;
  }
  CountingExecutor(const CountingExecutor& other) noexcept : inner_(other.inner_), live_(other.live_) { ++*live_; }
  CountingExecutor& operator=(const CountingExecutor& other) noexcept {
    inner_ = other.inner_;
    return *this;  // both sides stay counted once
  }
  ~CountingExecutor() noexcept { --*live_; }

  template <class Fn>
  void execute(Fn&& fn) const {
    asio::execution::execute(inner_, std::forward<Fn>(fn));
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  CountingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  bool operator==(const CountingExecutor& other) const noexcept { return inner_ == other.inner_; }
  bool operator!=(const CountingExecutor& other) const noexcept { return !(*this == other); }

 private:
  asio::io_context::executor_type inner_;
  std::atomic<int>* live_;
};

TEST(BlockingPool, ReleasesEveryCopyOfTheCallersExecutorOnce) {
  // A strand is such an executor: each copy released twice drops a reference its queue still needs.
  asio::io_context io;
  std::atomic<int> live{0};
  {
    CountingExecutor executor(io.get_executor(), live);
    std::future<int> result;
    {
      BlockingPool pool(2, program_log());
      // This executor does not count as work, so the guard keeps the context running meanwhile.
      auto guard = asio::make_work_guard(io);
      result = asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<int> {
            int sum = 0;
            for (int i = 0; i < 20; ++i) {
              auto job = [i] { return i; };
              sum += co_await spawn_blocking(pool, std::move(job));
            }
            guard.reset();
            co_return sum;
          },
          asio::use_future);
      io.run();
    }  // the pool's threads are gone, and with them the jobs' copies
    EXPECT_EQ(result.get(), 190);
    EXPECT_EQ(live.load(), 1) << "copies of the caller's executor were released more or less than once";
  }
  EXPECT_EQ(live.load(), 0);
}

// How an owner may end a context while blocking jobs it started are still running.
enum class ContextEnd { WorkRunsOut, Stopped, DestroyedMidRun };

// Jobs still running when their context is stopped and destroyed: each hands its result back
// into a context in teardown (a stopped one, one that ran out of work, one dropped mid-run), and
// no pool thread may touch the context's memory after it is gone. The sanitizer runs catch any
// touch; outside them a late post crashes now and then.
TEST(BlockingPool, AContextEndedWithJobsInFlightOutlivesTheirHandBack) {
  BlockingPool pool(8, program_log(), {}, 5ms);
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (auto end : {ContextEnd::WorkRunsOut, ContextEnd::Stopped, ContextEnd::DestroyedMidRun}) {
    SCOPED_TRACE(static_cast<int>(end));
    for (int round = 0; round < 150; ++round) {
      started = 0;
      auto io = std::make_unique<asio::io_context>();
      constexpr int jobs = 6;
      for (int i = 0; i < jobs; ++i) {
        // Half the tasks on strands, as the runtime spawns them: a strand holds the context too.
        auto task = [&, i]() -> asio::awaitable<void> {
          auto job = [&, pause = std::chrono::microseconds(((round + i) % 4) * 300)] {
            ++started;
            std::this_thread::sleep_for(pause);
            ++finished;
          };
          co_await spawn_blocking(pool, std::move(job));
        };
        if (i % 2 == 0) {
          asio::co_spawn(asio::make_strand(*io), task, [](std::exception_ptr) {});
        } else {
          asio::co_spawn(*io, task, [](std::exception_ptr) {});
        }
      }
      std::thread runner([&, context = io.get()] {
        if (end == ContextEnd::WorkRunsOut) {
          context->run();  // the jobs count as work: this returns once every result is back
          return;
        }
        while (started.load() < jobs) context->run_one_for(1ms);
        if (end == ContextEnd::Stopped) context->stop();
      });
      runner.join();
      io.reset();
    }
  }
  EXPECT_TRUE(testkit::eventually([&] { return finished.load() == 3 * 150 * 6; }));
}

// A context whose destruction keeps waiting for a job says so after its quiet wait, in the log of
// the pool the job runs on: the owner that handed that log is the one told what holds its stop.
TEST(BlockingPool, AContextWaitingLongForAJobSaysSoInThePoolsLog) {
  testkit::CapturedLog log;
  BlockingPool pool(1, log.log());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  auto started = running.get_future();
  auto io = std::make_unique<asio::io_context>();
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        auto job = [&running, released] {
          running.set_value();
          released.wait();
        };
        co_await spawn_blocking(pool, std::move(job));
      },
      [](std::exception_ptr) {});
  while (started.wait_for(0s) != std::future_status::ready) io->run_one_for(10ms);
  std::thread owner([&] { io.reset(); });  // waits for the held job
  EXPECT_TRUE(log.wait_for("esperando a 1 trabajo(s) bloqueante(s) antes de cerrar su contexto de ejecución"));
  release.set_value();
  owner.join();
  EXPECT_EQ(log.lines().size(), 1u) << "the wait is said once";
}

// Jobs posted from several threads while workers finish, linger out and leave: a busy worker can
// take a job an idle one was woken for, and no job may be left in the queue with nobody to run it.
TEST(BlockingPool, EveryJobRunsWhileWorkersComeAndGo) {
  BlockingPool pool(3, program_log(), {}, 1ms);
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0, posted = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::jthread> posters;
    for (int p = 0; p < 3; ++p) {
      posters.emplace_back([&, round, p] {
        for (int j = 0; j < (round + p) % 4 + 1; ++j) {
          {
            std::lock_guard lock(mutex);
            ++posted;
          }
          pool.post([&, spin = (round * 7 + j) % 3] {
            std::this_thread::sleep_for(std::chrono::microseconds(100 * spin));
            std::lock_guard lock(mutex);
            ++done;
            changed.notify_all();
          });
        }
      });
    }
    posters.clear();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testkit::wait_guard, [&] { return done == posted; }))
        << "round " << round << ": " << posted - done << " job(s) never ran";
    lock.unlock();
    // Every third round starts with no worker left.
    if (round % 3 == 0) {
      ASSERT_TRUE(testkit::eventually([&] { return pool.thread_count() == 0; }));
    }
  }
}

}  // namespace
}  // namespace larkspool::core
