// The program's updater and the accessors to its neighbours' cells.
#include "client-vh/update/program_updater.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/locked.h"
#include "stream-host/contract/host_controls.h"

namespace larkspool::client_vh {

namespace {

// What the updater reads of the running bridge, once the updater task has started: the context's
// signals, host slot and blocking pool. Never destroyed, so the pool is never joined at exit.
struct WatchedBridge {
  std::shared_ptr<BridgeSignals> signals;
  std::shared_ptr<HostSlot> host_slot;
  std::shared_ptr<core::BlockingPool> pool;
};

core::Locked<WatchedBridge>& watched_bridge() {
  static auto* watched = new core::Locked<WatchedBridge>;
  return *watched;
}

std::shared_ptr<BridgeSignals> watched_signals() {
  return watched_bridge().with([](WatchedBridge& bridge) { return bridge.signals; }).value_or(nullptr);
}

bool attachment_running() {
  auto signals = watched_signals();
  return signals && signals->attachment_active.load();
}

bool streaming_session_running() {
  auto slot = watched_bridge().with([](WatchedBridge& bridge) { return bridge.host_slot; }).value_or(nullptr);
  if (!slot) return false;
  auto host = running_host_controls(*slot);
  return host && host->session_running();
}

core::BlockingPool& updater_pool() {
  auto pool = watched_bridge().with([](WatchedBridge& bridge) { return bridge.pool; }).value_or(nullptr);
  // The watched pool is held for good once set, so the reference outlives this call.
  if (pool) return *pool;
  static core::BlockingPool fallback(4);  // before the runtime exists (tests, quitting early)
  return fallback;
}

core::Locked<UpdateService>& program_update_service() {
  static core::Locked<UpdateService> service{update_service_from(nullptr)};
  return service;
}

UpdaterConfig program_config() {
  UpdaterConfig config;
  config.service = program_update_service().get().value_or(update_service_from(nullptr));
  config.updates_dir = updates_dir();
  config.clock = system_update_clock();
  config.pool = updater_pool;
  config.neighbours.attachment_active = attachment_running;
  config.neighbours.streaming_session = streaming_session_running;
  return config;
}

}  // namespace

void set_program_update_service(UpdateService service) { (void)program_update_service().set(std::move(service)); }

Updater& program_updater() {
  static Updater updater(program_config());
  return updater;
}

asio::awaitable<void> updater_task(BridgeContext context) {
  watched_bridge().set(WatchedBridge{context.signals, context.host_slot, context.blocking_pool});
  co_await program_updater().run();
}

std::string update_status_json() { return program_updater().update_status_json(); }

core::Result<std::string> install_update_now() { return program_updater().install_update_now(); }

asio::awaitable<std::string> update_request_reply(std::string_view op) {
  co_return co_await program_updater().update_request_reply(op);
}

}  // namespace larkspool::client_vh
