// The bridge thread and its runtime.
#include "client-host/compose/bridge_thread.h"

#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "client-vh/runtime/runtime_workers.h"
#include "core/async/blocking_pool.h"
#include "core/log/panic.h"

namespace larkspool::client_host {

using client_vh::blocking_pool_limit;
using client_vh::blocking_thread_start_hook;
using client_vh::bridge_supervisor;
using client_vh::name_this_thread;
using client_vh::RuntimeWorkers;
using client_vh::SupervisorTasks;
using client_vh::worker_thread_start_hook;

void run_bridge_thread(std::uint16_t usbip_port, SupervisorTasks tasks) {
  // Declared first, so gone last: the supervisor ends its tasks, then the workers' contexts stop,
  // their threads are joined and what is left on them is destroyed.
  RuntimeWorkers workers(tasks.log, worker_thread_start_hook);
  // The context owns the pool; its destruction waits for the blocking jobs still out.
  auto pool = std::make_shared<core::BlockingPool>(blocking_pool_limit, tasks.log, blocking_thread_start_hook);

  auto stop_step = tasks.stop_step;
  asio::io_context own;
  auto keep_running = asio::make_work_guard(own);
  std::exception_ptr failed;
  auto supervisor = bridge_supervisor(workers.executors(), std::move(pool), usbip_port, std::move(tasks));
  asio::co_spawn(own, std::move(supervisor), [&](std::exception_ptr error) {
    failed = error;
    keep_running.reset();
  });
  own.run();  // until the supervisor's end lets go of the guard
  if (stop_step) stop_step("los trabajadores del puente y los trabajos bloqueantes que aún corren");
  if (failed) std::rethrow_exception(failed);
}

BridgeThread::~BridgeThread() {
  stop();
  join();
}

void BridgeThread::stop() {
  if (stop_) stop_->notify_one();
}

void BridgeThread::join() {
  if (thread_.joinable()) thread_.join();
}

core::Result<std::unique_ptr<BridgeThread>> start_bridge_thread(std::uint16_t usbip_port, SupervisorTasks tasks) {
  auto stop = std::make_shared<core::NotifyOne>();
  tasks.stop = stop;
  try {
    std::thread thread([usbip_port, log = tasks.log, tasks = std::move(tasks)]() mutable {
      name_this_thread("puente");
      auto stop_step = tasks.stop_step;
      core::run_guarded(log, [&] { run_bridge_thread(usbip_port, std::move(tasks)); });
      if (stop_step) stop_step({});  // everything the thread owned is gone
    });
    return std::make_unique<BridgeThread>(std::move(thread), std::move(stop));
  } catch (const std::system_error& e) {
    return core::fail(core::Errc::io, std::string("hilo del puente: ") + e.what());
  }
}

}  // namespace larkspool::client_host
