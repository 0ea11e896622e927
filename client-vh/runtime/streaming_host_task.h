// The streaming host task: starts the host while it is switched on, keeps its status and
// publishes it as the page's "host" event, turns the host's events into log lines, parks PIN
// requests for the page, and stops and restarts the host when the page or the settings ask.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "client-vh/context/bridge_context.h"
#include "client-vh/runtime/host_pin_entry.h"
#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"
#include "core/settings/settings.h"
#include "stream-host/start/host_start.h"
#include "stream-host/state/host_status.h"
#include "stream-host/state/server_event.h"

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

struct HostTaskOptions {
  // The program hands what the host's sessions use of the desktop (start.sessions); tests move the
  // ports and the address. Its settings store, pool, data places and log are the parts', so the
  // host the task starts writes where the task does.
  stream_host::StartOptions start;
  std::chrono::steady_clock::duration shutdown_wait = std::chrono::seconds(10);
  // The desktop is a Wayland session: capture, input and displays reach only XWayland, so every
  // session's panel says so in place of any other note on its display.
  bool wayland_session = false;
  // What the knocks keep time by: the bridge runtime's clock.
  std::shared_ptr<core::SteadyClock> clock = core::steady_awaiting_clock();
};

// The supervisor's task; returns once the slot says the program stops (its host stopped first).
asio::awaitable<void> streaming_host_task_with(HostTaskParts parts, HostTaskOptions options);

// Completes at the next restart signal (or at once when one is pending).
asio::awaitable<void> host_restart_wait(HostSlot& slot);

// Stores the text as the latest "host" text, then broadcasts it.
void publish_host_status(UiEventSender& events, HostSlot& slot, std::string json);

// Broadcasts the device waiting to be let in (none: the wait ended) as the "pending" event; not
// kept, since a page that opens later asks for it.
void publish_pending_admission(UiEventSender& events, const std::vector<stream_host::PendingAdmissionView>& waiting);

// The log's words (after the host's prefix) for an application that ended its session.
std::string app_end_log_text(const stream_contract::HostEvent::AppEnded& ended);

// The host log line of a pairing-service event.
std::string server_event_log_text(const stream_host::ServerEvent& event);
// The kind under which the log folds the event's line (core::Log::folded) when any peer can
// cause it at any rate (a failed handshake, a rejected certificate, a request without a paired
// certificate, the last per peer); none for the others.
std::optional<std::string> server_event_fold_kind(const stream_host::ServerEvent& event);

}  // namespace larkspool::client_vh
