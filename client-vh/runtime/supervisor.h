// The supervisor: creates the shared state, starts the permanent tasks once and keeps the bridge
// runtime task alive, starting it again 3 s after each end, until it is stopped: then it ends the
// bridge runtime, lets the streaming host stop its host (a running session put back as at its
// normal end), ends the other tasks and completes once all of them have.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client-vh/context/page_parts.h"
#include "client-vh/context/updater_parts.h"
#include "client-vh/runtime/bridge_runtime.h"
#include "client-vh/runtime/runtime_workers.h"
#include "client-vh/runtime/streaming_host_task.h"
#include "core/async/blocking_pool.h"
#include "core/async/notify.h"
#include "core/log/log_sink.h"
#include "core/result.h"

namespace larkspool::client_vh {

// Where the long-running tasks plug in. The program fills every entry; a test leaves out the tasks
// it does not look at, and nothing starts in their place.
struct SupervisorTasks {
  std::function<asio::awaitable<void>(PageParts)> ui_server;
  std::function<asio::awaitable<void>(UpdaterTaskParts)> updater;
  std::function<asio::awaitable<void>(HostTaskParts)> streaming_host;
  std::function<asio::awaitable<core::Result<void>>(RuntimeTaskParts, std::uint16_t usbip_port)> bridge_runtime;
  std::chrono::milliseconds restart_delay{3000};
  // The shell's flag for the window on screen. Always given.
  std::shared_ptr<std::atomic<bool>> window_shown;
  // The shell's flag for the window the user keeps open. Always given.
  std::shared_ptr<std::atomic<bool>> window_open;
  // Notified once to stop the supervisor. Always given.
  std::shared_ptr<core::NotifyOne> stop;
  // Told what a stop waits for at each of its steps, for the line a late stop writes; any thread.
  std::function<void(const std::string&)> stop_step;
  // The program's settings store, made once at its start: every task reads and edits the
  // settings through it. Always given.
  std::shared_ptr<core::SettingsStore> settings;
  // The program's server and device cells, which the shell's tray moves too. Always given.
  std::shared_ptr<client_vh::SwitchCells> cells;
  // Where the bridge's files go: the places the program's start read, or a test's own folder.
  FilePlaces places;
  // Where the bridge's lines go: the program's log, which its start hands down; a test's sink.
  core::Log log;
};

// Runs on the calling executor ("puente"); the bridge runtime task runs on `workers.bridge`, the
// other tasks on `workers.services`, their blocking jobs on `blocking_pool` (the context's).
// Completes once stopped and every task it started has ended. Throws std::invalid_argument,
// starting nothing, when a part marked "always given" is missing.
asio::awaitable<void> bridge_supervisor(RuntimeExecutors workers, std::shared_ptr<core::BlockingPool> blocking_pool,
                                        std::uint16_t usbip_port, SupervisorTasks tasks);

}  // namespace larkspool::client_vh
