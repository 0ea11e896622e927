// Tasks that a loop starts and owns (a listener's connections, a runtime's companions): they end,
// and are waited for, before their owner does, so none outlives what it uses.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/async/last_steps.h"
#include "core/log/log_sink.h"

namespace larkspool::core {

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

namespace detail {
// Cancels the group's tasks and waits for their end.
asio::awaitable<void> end_all(TaskGroup& group);
}  // namespace detail

// Awaits `body`, then cancels the group's tasks and waits for their end, however `body` ended (a
// cancellation of the caller included): a cancellation heard meanwhile does not cut that wait
// short. What `body` threw is thrown again after it; a caller cancelled before or during it ends
// as cancelled (operation_aborted) even when `body` returned, so no cancellation is lost.
template <class T>
asio::awaitable<T> owning_tasks(TaskGroup& group, asio::awaitable<T> body) {
  return with_last_steps(std::move(body), detail::end_all(group));
}

}  // namespace larkspool::core
