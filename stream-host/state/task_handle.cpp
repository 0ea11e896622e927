// Abortable tasks.
#include "stream-host/state/task_handle.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/async/task.h"

namespace larkspool::stream_host {

// Runs a coroutine on its own strand and lets others abort it or wait for its end. The completion
// handler holds the task, so the handle outlives the body even if the caller drops it.
std::shared_ptr<TaskHandle> TaskHandle::spawn(asio::any_io_executor executor, asio::awaitable<void> body,
                                              core::Log log) {
  std::shared_ptr<TaskHandle> task(new TaskHandle(executor));
  asio::co_spawn(
      task->strand_, std::move(body),
      asio::bind_cancellation_slot(task->signal_.slot(), [task, log = std::move(log)](std::exception_ptr error) {
        core::log_unless_cancelled(error, log);
        task->mark_finished();
      }));
  return task;
}

void TaskHandle::abort() {
  // The signal belongs to the strand the task runs on; emit it there.
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> TaskHandle::join() {
  for (;;) {
    // Subscribe before checking the flag: an end that falls between the check and the wait still
    // wakes this waiter.
    auto waiter = co_await done_.subscribe();
    if (finished()) co_return;
    co_await waiter.wait();
  }
}

void TaskHandle::mark_finished() {
  // The flag is set before the wake-up, so a woken join finds it true and returns.
  finished_.store(true);
  done_.notify_waiters();
}

}  // namespace larkspool::stream_host
