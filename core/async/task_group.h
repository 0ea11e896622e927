// Tasks that a loop starts and owns (a listener's connections, a runtime's companions): they end,
// and are waited for, before their owner does, so none outlives what it uses.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "core/log/log_sink.h"

namespace larkspool::core {

// A cancellation filter that lets none through: an owner ending for good waits for what it owns,
// whatever it is told meanwhile.
inline asio::cancellation_type ignore_cancellation(asio::cancellation_type) { return asio::cancellation_type::none; }

class TaskGroup {
 public:
  // A task's panic is logged to `log`.
  explicit TaskGroup(Log log);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on `executor`, a strand or an executor one thread runs: its cancellation is
  // delivered there. A task started after abort() is cancelled at once.
  void spawn(asio::any_io_executor executor, asio::awaitable<void> task);
  // Cancels every task still running (terminal), each on its own executor. Any thread.
  void abort();
  // Completes once no task of the group runs. Cancellable.
  asio::awaitable<void> join();
  std::size_t running() const;

 private:
  struct Entry;
  struct State;
  std::shared_ptr<State> state_;
  Log log_;
};

// Awaits `body`, then cancels the group's tasks and waits for their end, however `body` ended (a
// cancellation of the caller included): a cancellation heard meanwhile does not cut that wait
// short. What `body` threw is thrown again after it; a caller cancelled before or during it ends
// as cancelled (operation_aborted) even when `body` returned, so no cancellation is lost.
template <class T>
asio::awaitable<T> owning_tasks(TaskGroup& group, asio::awaitable<T> body) {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      value.emplace(co_await std::move(body));
    }
  } catch (...) {
    error = std::current_exception();
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto heard = std::make_shared<asio::cancellation_type>(state.cancelled());
  auto keep = [heard](asio::cancellation_type type) {
    *heard = *heard | type;
    return asio::cancellation_type::none;
  };
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto deaf = asio::this_coro::reset_cancellation_state(std::move(keep));
  co_await std::move(deaf);
  group.abort();
  co_await group.join();
  co_await asio::this_coro::reset_cancellation_state();
  if (error) std::rethrow_exception(error);
  if (*heard != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace larkspool::core
