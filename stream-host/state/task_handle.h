// A spawned task that can be aborted and awaited, as the host keeps its listeners and
// companion tasks. The task runs on a strand of its own so that an abort from any thread is
// delivered in order with the task's own steps.
#pragma once

#include <atomic>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "core/async/notify.h"
#include "core/log/log_sink.h"

namespace larkspool::stream_host {

class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
 public:
  // Starts `body`; a panic is logged to `log`.
  static std::shared_ptr<TaskHandle> spawn(asio::any_io_executor executor, asio::awaitable<void> body, core::Log log);

  // Asks the task to stop at its next wait (terminal cancellation). Any thread; idempotent.
  void abort();
  // Completes once the task has ended, however it ended.
  asio::awaitable<void> join();
  bool finished() const { return finished_.load(); }

  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

 private:
  explicit TaskHandle(asio::any_io_executor executor) : strand_(asio::make_strand(executor)) {}
  void mark_finished();

  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> finished_{false};
  core::NotifyAll done_;
};

}  // namespace larkspool::stream_host
