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
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace larkspool::core {

class BlockingPool {
 public:
  using StartHook = std::function<void()>;
  explicit BlockingPool(std::size_t max_threads, StartHook start_hook = {},
                        std::chrono::milliseconds linger = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  std::size_t thread_count() const;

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
};

// Runs fn on the pool and resumes the awaiting task on its own executor with fn's value;
// an exception from fn goes to the awaiting task.
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, int, R>;
  auto executor = co_await asio::this_coro::executor;
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto initiation = [&pool, executor](auto handler, F job) {
    auto work = std::make_shared<decltype(handler)>(std::move(handler));
    pool.post([work, executor, job = std::move(job)]() mutable {
      std::exception_ptr error;
      Value value{};
      try {
        if constexpr (std::is_void_v<R>) {
          job();
        } else {
          value = job();
        }
      } catch (...) {
        error = std::current_exception();
      }
      // Counted as outstanding work until the post has returned: the context's run() cannot end,
      // and its owner cannot destroy it, while this thread is still inside the post's wake-up.
      auto target = asio::prefer(asio::get_associated_executor(*work, executor),
                                 asio::execution::outstanding_work.tracked);
      asio::post(target, [work, error, value = std::move(value)]() mutable {
        (*work)(error, std::move(value));
      });
    });
  };
  auto value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Value)>(
      std::move(initiation), asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return value;
}

}  // namespace larkspool::core
