// The runtime's two "puente-io" workers, each the only thread of an io_context of its own: one
// for the bridge runtime (connection loop, sessions, attachments: every URB goes through it), one
// for the other permanent tasks (local interface, updater, streaming host).
//
// Two workers on one context hand each other the reactor: every handler run wakes the idle worker
// to take over the wait, so each event on the URB road cost a wake-up and a wait for a core. A
// context with a single thread never does that, and the bridge's work stays on the one worker
// that owns its sockets. Other threads may still post to either context.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "core/log/log_sink.h"

namespace larkspool::client_vh {

constexpr unsigned runtime_worker_count = 2;

// Names the calling thread for the kernel and the log.
void name_this_thread(const std::string& name);

// Start hook of the two runtime workers: named "puente-io", priority raised (failure ignored).
void worker_thread_start_hook();
// Start hook of the bridge's blocking pool: its threads are "puente-bloqueo".
void blocking_thread_start_hook();

// Where the supervisor starts its tasks.
struct RuntimeExecutors {
  asio::any_io_executor bridge;    // the bridge runtime task and all it spawns
  asio::any_io_executor services;  // interface, updater, streaming host
};

class RuntimeWorkers {
 public:
  // Makes a thread running the body; tests put in one that fails.
  using ThreadMaker = std::function<std::thread(std::function<void()>)>;
  // Starts both workers; each runs `start_hook` first (the program names them and raises them).
  // A handler that throws is logged to `log` as a panic and the worker serves on. When a worker
  // cannot be made, the one already running is stopped and joined and a panic "runtime del
  // puente: …" leaves, which ends the calling thread alone.
  explicit RuntimeWorkers(core::Log log, std::function<void()> start_hook = {}, ThreadMaker make_thread = {});
  // Stops both contexts and joins the workers (the program never does; tests and benchmarks do).
  ~RuntimeWorkers();
  RuntimeWorkers(const RuntimeWorkers&) = delete;
  RuntimeWorkers& operator=(const RuntimeWorkers&) = delete;

  RuntimeExecutors executors();
  asio::io_context& bridge_context() { return *bridge_; }
  asio::io_context& services_context() { return *services_; }

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  void start(asio::io_context& context, const core::Log& log, const std::function<void()>& start_hook,
             const ThreadMaker& make_thread);
  void stop_and_join();

  std::unique_ptr<asio::io_context> bridge_;
  std::unique_ptr<asio::io_context> services_;
  std::vector<Guard> guards_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace larkspool::client_vh
