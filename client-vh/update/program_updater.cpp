// The program's updater and what it reads of its neighbours' cells.
#include "client-vh/update/program_updater.h"

#include "stream-host/controls/host_controls.h"

namespace larkspool::client_vh {

namespace {

// Moves the service, folder and clock out of parts, so parts must not be read for them afterwards.
// The pool and neighbour hooks stay unset here because they need the ProgramUpdater itself.
UpdaterConfig config_of(ProgramUpdaterParts& parts) {
  return UpdaterConfig{.service = std::move(parts.service),
                       .updates_dir = std::move(parts.updates_dir),
                       .clock = std::move(parts.clock),
                       .log = parts.log};
}

}  // namespace

ProgramUpdater::ProgramUpdater(ProgramUpdaterParts parts)
    : pool_(updater_pool_limit, parts.log, std::move(parts.pool_start)), updater_([&] {
        // Runs while updater_ is being initialised. pool_ and watched_ are declared before it, so
        // both already exist when the hooks capturing this are handed over.
        UpdaterConfig config = config_of(parts);
        config.pool = [this]() -> core::BlockingPool& { return pool_; };
        config.neighbours.attachment_active = [this] { return attachment_running(); };
        config.neighbours.streaming_session = [this] { return host_launch_recorded(); };
        return config;
      }()) {}

bool ProgramUpdater::attachment_running() {
  // Takes the pointer out under the lock and reads the flag after releasing it. Before run has set
  // watched_, the fallback is null and the answer is false.
  auto signals = watched_.with([](Watched& w) { return w.signals; }).value_or(nullptr);
  return signals && signals->attachment_active.load();
}

bool ProgramUpdater::host_launch_recorded() {
  auto slot = watched_.with([](Watched& w) { return w.host_slot; }).value_or(nullptr);
  if (!slot) return false;
  // Looked up on each call, so a host that starts or goes later is noticed; with none running the
  // answer is false.
  auto host = running_host_controls(*slot);
  return host && host->launch_recorded();
}

asio::awaitable<void> ProgramUpdater::run(UpdaterTaskParts parts) {
  // Set before the updater starts, so its first question already sees this bridge.
  watched_.set(std::move(parts));
  co_await updater_.run();
}

asio::awaitable<std::string> ProgramUpdater::update_request_reply(std::string_view op) {
  co_return co_await updater_.update_request_reply(op);
}

}  // namespace larkspool::client_vh
