// A pool for blocking jobs (files, processes, display work) so they never hold a runtime worker.
// Threads start on demand up to a limit and end after lingering idle. Every thread is joined
// (an ended one at the next post, the rest when the pool goes), so no thread is still running
// its exit (thread-local clean-up of the libraries it used) when the pool's owner moves on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/log/log_sink.h"

namespace larkspool::core {

class BlockingPool {
 public:
  using StartHook = std::function<void()>;
  // `log` takes what the contexts of its jobs' callers say while they wait for them.
  BlockingPool(std::size_t max_threads, Log log, StartHook start_hook = {},
               std::chrono::milliseconds linger = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  std::size_t thread_count() const;
  const Log& log() const { return log_; }

 private:
  void worker();
  // The threads that ended their loop, taken out of `workers_` to be joined without the lock.
  std::vector<std::thread> take_ended();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> ended_;
  StartHook start_hook_;
  std::chrono::milliseconds linger_;
  Log log_;
};

namespace detail {

// The jobs in flight for one execution context, kept as a service of that context. A job touches
// its caller's executor last when it hands back its result; the context's destruction waits here
// until every job has done so, so no pool thread is still inside a post, a work count or an
// executor's release when the context's memory goes. That holds however the owner stops the
// context: work running out, stop(), or destruction without either.
class BlockingLedger final : public asio::execution_context::service {
 public:
  using key_type = BlockingLedger;
  static inline asio::execution_context::id id;
  explicit BlockingLedger(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Counts a job in; `log` is where a destruction that has to wait for it says so.
  void begin(const Log& log);
  // Runs `hand_back` under the ledger's lock, then counts the job as ended. Everything the job
  // held of the context must be gone when `hand_back` returns.
  template <class Fn>
  void end(Fn&& hand_back) {
    std::lock_guard lock(mutex_);
    std::forward<Fn>(hand_back)();
    if (--in_flight_ == 0) idle_.notify_all();
  }

 private:
  void shutdown() override;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
  std::optional<Log> log_;  // the log of the pool that posted last
};

}  // namespace detail

// Runs fn on the pool and resumes the awaiting task on its own executor with fn's value;
// an exception from fn goes to the awaiting task. The job counts as the context's work until it
// has handed its result back, and the context is not destroyed before then (detail::BlockingLedger).
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, int, R>;
  auto executor = co_await asio::this_coro::executor;
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto initiation = [&pool, executor](auto handler, F job) {
    using Handler = decltype(handler);
    auto& ledger = asio::use_service<detail::BlockingLedger>(asio::query(executor, asio::execution::context));
    auto work = asio::prefer(asio::get_associated_executor(handler, executor),
                             asio::execution::outstanding_work.tracked);
    struct Op {
      Handler handler;
      decltype(work) target;
      std::optional<F> job;
    };
    // One shared op: the pool keeps its jobs copyable, and every copy of the caller's executor lives
    // in it, so releasing it releases them all at one known point.
    auto op = std::make_shared<Op>(Op{std::move(handler), std::move(work), std::move(job)});
    ledger.begin(pool.log());
    pool.post([op, &ledger]() mutable {
      auto held = std::move(op);
      std::exception_ptr error;
      Value value{};
      try {
        if constexpr (std::is_void_v<R>) {
          (*held->job)();
        } else {
          value = (*held->job)();
        }
      } catch (...) {
        error = std::current_exception();
      }
      held->job.reset();
      ledger.end([&] {
        auto target = std::move(held->target);
        asio::post(target, [handler = std::move(held->handler), error, value = std::move(value)]() mutable {
          handler(error, std::move(value));
        });
        held.reset();
      });
    });
  };
  auto value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Value)>(
      std::move(initiation), asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return value;
}

}  // namespace larkspool::core
