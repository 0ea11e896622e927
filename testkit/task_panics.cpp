// The process-wide record of test task panics.
#include "testkit/task_panics.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <utility>

#include "core/async/task.h"
#include "core/log/panic.h"

namespace larkspool::testkit {

namespace {

// Guards panic_handler and is held while the handler runs, so reports from several threads reach
// it one at a time. A handler must not report a panic or set a handler itself: the mutex is not
// recursive.
std::mutex handler_mutex;
TaskPanicHandler panic_handler;
std::atomic<bool> panicked{false};

}  // namespace

TaskPanicHandler set_task_panic_handler(TaskPanicHandler handler) {
  std::lock_guard lock(handler_mutex);
  return std::exchange(panic_handler, std::move(handler));
}

void report_task_panic(std::exception_ptr error) {
  if (!error || core::is_cancellation(error)) return;
  // Set before the message is built and the lock is taken, so waits can give up even while a
  // handler is still busy.
  panicked.store(true);
  auto message = core::describe_panic(error);
  std::lock_guard lock(handler_mutex);
  if (panic_handler) {
    panic_handler(message);
  } else {
    std::cerr << "task panicked: " << message << "\n";
  }
}

bool task_panicked() { return panicked.load(); }

void clear_task_panics() { panicked.store(false); }

}  // namespace larkspool::testkit
