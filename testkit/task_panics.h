// Panics of the tasks a test starts, its fakes' tasks included: the test fails at the panic, with
// its message, rather than at a guard long after.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace larkspool::testkit {

using TaskPanicHandler = std::function<void(const std::string& message)>;

// What happens to a reported panic; test_main.cpp fails the running test. Without a handler the
// message goes to standard error (the demo's fake phone). Gives back the handler it replaces.
TaskPanicHandler set_task_panic_handler(TaskPanicHandler handler);

// Reports an exception that ended a task; nothing for none or for a cancellation. Any thread.
void report_task_panic(std::exception_ptr error);

// Whether a panic was reported since the last clear; waits give up at once when it was.
bool task_panicked();
void clear_task_panics();

}  // namespace larkspool::testkit
