// Spawning tasks on a runtime and telling how they ended.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "core/log/log_sink.h"
#include "core/result.h"

namespace larkspool::core {

struct TaskEnd {
  enum class Kind { Returned, Panicked, Cancelled };
  Kind kind = Kind::Returned;
  std::uint64_t task_id = 0;
  Result<void> result;                 // when Returned
  std::optional<std::string> message;  // when Panicked with a text message
};

// Runs the task on `executor` and awaits its end. A panic is logged to `log` on the thread it
// happened on before it is reported here.
asio::awaitable<TaskEnd> run_task(asio::any_io_executor executor, asio::awaitable<Result<void>> task, Log log);

// A strand of its own for a task that shares nothing unguarded with its spawner: beside the
// spawner's strand (on the same workers), not nested in it, so the two still run in parallel.
asio::strand<asio::any_io_executor> own_strand(const asio::any_io_executor& executor);

// Fire and forget; a panic is logged to `log`, never dropped.
void spawn_logged(asio::any_io_executor executor, asio::awaitable<void> task, Log log);

// True for the ways a task is cancelled (an aborted operation, a cancelled channel wait).
bool is_cancellation(std::exception_ptr error);
// Logs a failure as a panic to `log` unless it is a cancellation; nothing for none.
void log_unless_cancelled(std::exception_ptr error, const Log& log);

// "Ok(())", "Err(...)", "task N panicked with message \"...\"", "task N panicked", "task N was cancelled".
std::string describe_task_end(const TaskEnd& end);

}  // namespace larkspool::core
