// The bridge thread "puente": builds the runtime (two "puente-io" workers at raised priority, one
// for the bridge and one for the other tasks, and an on-demand blocking pool) and runs the
// supervisor on it for the life of the process.
#pragma once

#include <cstdint>
#include <string>

#include "client-vh/runtime/supervisor.h"

namespace larkspool::client_vh {

constexpr unsigned runtime_worker_count = 2;

// Names the calling thread for the kernel and the log.
void name_this_thread(const std::string& name);

// Start hook of the two runtime workers: named "puente-io", priority raised (failure ignored).
void worker_thread_start_hook();
// Start hook of the bridge's blocking pool: its threads are "puente-bloqueo".
void blocking_thread_start_hook();

// Body of "puente"; never returns.
[[noreturn]] void run_bridge_thread(std::uint16_t ui_port, std::uint16_t usbip_port, SupervisorTasks tasks);

// Starts "puente" detached. Fails with the system's error when the thread cannot be created.
core::Result<void> start_bridge_thread(std::uint16_t ui_port, std::uint16_t usbip_port, SupervisorTasks tasks);

}  // namespace larkspool::client_vh
