// The streaming host task: the host's life (stream-host/life/) run on the bridge's parts. The
// bridge hands it the page's event sender and follows a phone's knock on the host; the rest, from
// starting the host to starting it again after a session, is the host's own.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "client-vh/context/bridge_context.h"
#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"
#include "core/settings/settings.h"
#include "stream-host/life/host_life.h"

namespace larkspool::client_vh {

// What the streaming host task uses of the bridge: where it publishes the page's "host" and
// "pending" events, the slot the page and the settings reach the running host by, the settings
// store each start reads, the pool its stops use, and what a phone's knock on the host changes.
// Every part is handed in.
struct HostTaskParts {
  UiEventSender events;
  std::shared_ptr<HostSlot> host_slot;
  std::shared_ptr<core::SettingsStore> settings;
  std::shared_ptr<core::BlockingPool> blocking_pool;
  std::shared_ptr<BridgeSignals> signals;
  std::shared_ptr<KnockSlot> knock;
  std::shared_ptr<LinkStoreSlot> link_store;
  std::shared_ptr<client_vh::SwitchCells> cells;
  // Where its lines go: the program's log, or the sink a test reads.
  core::Log log;
  // Where its files go: the host's stores, the link store.
  FilePlaces places;
};

// What the host's life starts each host with (start), how long a stop waits for its sessions and
// whether the desktop is Wayland; and what the bridge's knock following keeps time by.
struct HostTaskOptions : stream_host::HostLifeOptions {
  // What the knocks keep time by: the bridge runtime's clock.
  std::shared_ptr<core::SteadyClock> clock = core::steady_awaiting_clock();
};

// The supervisor's task; returns once the slot says the program stops (its host stopped first).
asio::awaitable<void> streaming_host_task_with(HostTaskParts parts, HostTaskOptions options);

// Broadcasts the device waiting to be let in (none: the wait ended) as the "pending" event; not
// kept, since a page that opens later asks for it.
void publish_pending_admission(UiEventSender& events, const std::vector<stream_host::PendingAdmissionView>& waiting);

}  // namespace larkspool::client_vh
