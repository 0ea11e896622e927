// The bridge thread "puente": builds the runtime (two "puente-io" workers at raised priority, one
// for the bridge and one for the other tasks, and an on-demand blocking pool) and runs the
// supervisor on it until the program stops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "client-vh/runtime/supervisor.h"
#include "core/async/notify.h"
#include "core/result.h"

namespace larkspool::client_host {

// Body of "puente": returns once the supervisor has ended (stopped through `tasks.stop`), its
// workers are joined and its contexts gone.
void run_bridge_thread(std::uint16_t usbip_port, client_vh::SupervisorTasks tasks);

// The running "puente", owned by the main thread.
class BridgeThread {
 public:
  BridgeThread(std::thread thread, std::shared_ptr<core::NotifyOne> stop)
      : thread_(std::move(thread)), stop_(std::move(stop)) {}
  // Stops and joins, for a start that ends early.
  ~BridgeThread();
  BridgeThread(const BridgeThread&) = delete;
  BridgeThread& operator=(const BridgeThread&) = delete;
  // Asks the supervisor to end its tasks (the streaming host puts back what a session changed).
  // Any thread; idempotent.
  void stop();
  // Waits until the thread has ended.
  void join();

 private:
  std::thread thread_;
  std::shared_ptr<core::NotifyOne> stop_;
};

// Starts "puente"; its supervisor ends when the thread is stopped. Fails with the system's error
// when the thread cannot be created.
core::Result<std::unique_ptr<BridgeThread>> start_bridge_thread(std::uint16_t usbip_port,
                                                                client_vh::SupervisorTasks tasks);

}  // namespace larkspool::client_host
