// Task spawning with panic logging: exceptions never vanish in a detached handler.
#include "core/async/task.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"
#include "core/log/panic.h"

namespace larkspool::core {

namespace {

std::atomic<std::uint64_t> next_task_id{1};

template <class T>
asio::awaitable<T> logging_panics(asio::awaitable<T> task, Log log) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    auto error = std::current_exception();
    if (!is_cancellation(error)) log_panic(error, log);
    throw;
  }
}

}  // namespace

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    // Timers and sockets say operation_aborted; the channels behind notifications, channel_cancelled.
    return e.code() == asio::error::operation_aborted || e.code() == asio::experimental::error::channel_cancelled;
  } catch (const asio::multiple_exceptions& e) {
    // A cancelled `||` whose every branch was cancelled.
    return is_cancellation(e.first_exception());
  } catch (...) {
    return false;
  }
}

void log_unless_cancelled(std::exception_ptr error, const Log& log) {
  if (error && !is_cancellation(error)) log_panic(error, log);
}

asio::awaitable<TaskEnd> run_task(asio::any_io_executor executor, asio::awaitable<Result<void>> task, Log log) {
  TaskEnd end;
  end.task_id = next_task_id.fetch_add(1);
  // A cancellation of the awaiting task reaches the spawned one on the spawned one's executor: a
  // slot belongs to the thread that runs its task, and an emission from another thread while that
  // task runs races with it (a crash seen when a stop cancelled the bridge runtime mid-knock).
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto upstream = (co_await asio::this_coro::cancellation_state).slot();
  if (upstream.is_connected()) {
    upstream.assign([signal, executor](asio::cancellation_type type) {
      asio::dispatch(executor, [signal, type] { signal->emit(type); });
    });
  }
  auto [error, result] = co_await asio::co_spawn(executor, logging_panics(std::move(task), std::move(log)),
                                                 asio::bind_cancellation_slot(signal->slot(), as_result));
  if (upstream.is_connected()) upstream.clear();
  if (!error) {
    end.result = std::move(result);
    co_return end;
  }
  if (is_cancellation(error)) {
    end.kind = TaskEnd::Kind::Cancelled;
  } else {
    end.kind = TaskEnd::Kind::Panicked;
    end.message = panic_message(error);
  }
  co_return end;
}

asio::strand<asio::any_io_executor> own_strand(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return asio::make_strand(strand->get_inner_executor());
  return asio::make_strand(executor);
}

void spawn_logged(asio::any_io_executor executor, asio::awaitable<void> task, Log log) {
  asio::co_spawn(executor, logging_panics(std::move(task), std::move(log)), [](std::exception_ptr) {});
}

std::string describe_task_end(const TaskEnd& end) {
  switch (end.kind) {
    case TaskEnd::Kind::Returned:
      if (end.result) return "Ok(())";
      return "Err(" + describe_error(end.result.error()) + ")";
    case TaskEnd::Kind::Panicked:
      if (end.message) return fmt::format("task {} panicked with message {}", end.task_id, debug_quote(*end.message));
      return fmt::format("task {} panicked", end.task_id);
    case TaskEnd::Kind::Cancelled: return fmt::format("task {} was cancelled", end.task_id);
  }
  return {};
}

}  // namespace larkspool::core
