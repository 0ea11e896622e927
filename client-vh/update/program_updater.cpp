// The program's updater and the accessors to its neighbours' cells.
#include "client-vh/update/program_updater.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "client-vh/runtime/attachment_cycle.h"
#include "client-vh/runtime/bridge_thread.h"
#include "core/locked.h"
#include "stream-host/state/host_shared.h"

namespace larkspool::client_vh {

namespace {

std::atomic<bool> window_open_flag{true};

// The host slot of the running bridge, once the updater task has started.
core::Locked<std::shared_ptr<HostSlot>>& watched_host_slot() {
  static core::Locked<std::shared_ptr<HostSlot>> slot;
  return slot;
}

bool streaming_session_running() {
  auto slot = watched_host_slot().get().value_or(nullptr);
  if (!slot) return false;
  auto host = running_host(*slot);
  if (!host || !host->shared) return false;
  return host->shared->running_session.with([](auto& running) { return running.has_value(); }).value_or(false);
}

core::BlockingPool& updater_pool() {
  if (auto* runtime_pool = blocking_pool()) return *runtime_pool;
  static core::BlockingPool fallback(4);  // before the runtime exists (tests, quitting early)
  return fallback;
}

UpdaterConfig program_config() {
  UpdaterConfig config;
  config.service = update_service_from_env();
  config.updates_dir = updates_dir();
  config.clock = system_update_clock();
  config.pool = updater_pool;
  config.neighbours.attachment_active = [] { return attachment_active(); };
  config.neighbours.attachment_ended_at = [] { return last_attachment_end_unix(); };
  config.neighbours.streaming_session = streaming_session_running;
  config.neighbours.window_open = ui_window_open;
  config.end_process = [] {
    std::fflush(nullptr);
    std::_Exit(0);
  };
  return config;
}

}  // namespace

Updater& program_updater() {
  static Updater updater(program_config());
  return updater;
}

asio::awaitable<void> updater_task(BridgeContext context) {
  watched_host_slot().set(context.host_slot);
  co_await program_updater().run();
}

std::string update_status_json() { return program_updater().update_status_json(); }

core::Result<void> install_update_now() { return program_updater().install_update_now(); }

void apply_update_on_exit() { program_updater().apply_update_on_exit(); }

asio::awaitable<std::string> update_request_reply(std::string_view op) {
  co_return co_await program_updater().update_request_reply(op);
}

bool ui_window_open() { return window_open_flag.load(std::memory_order_relaxed); }

void set_ui_window_open(bool open) { window_open_flag.store(open, std::memory_order_relaxed); }

}  // namespace larkspool::client_vh
