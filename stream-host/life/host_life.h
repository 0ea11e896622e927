// The host's life: starts the host while it is switched on, keeps its status and publishes it,
// turns the host's events into log lines, parks PIN requests for the page, and stops and starts
// the host again when the slot asks, a setting saved during a session at that session's end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/blocking_pool.h"
#include "core/files/paths.h"
#include "core/log/log_sink.h"
#include "core/settings/settings_store.h"
#include "platform/options.h"
#include "stream-host/controls/host_slot.h"
#include "stream-host/start/host_start.h"
#include "stream-host/state/server_event.h"

namespace larkspool::stream_host {

// What the host's life is handed by whoever runs it: the slot it is asked through, where the page
// hears it, what it starts each host on, and where its lines go.
struct HostLifeParts {
  std::shared_ptr<HostSlot> slot;
  // Sends one page event: "host" with the status (kept in the slot first, for a page that opens
  // later) and "pending" with the devices waiting to be let in.
  std::function<void(const char* event, std::string json)> tell_page;
  // Told of each request the host served, after its line: the program follows a phone's knock by
  // it. May be empty.
  std::function<void(const ServerEvent::RequestServed&)> request_served;
  // The settings store each start reads, the pool its stops use, and the data folder of its stores.
  std::shared_ptr<core::SettingsStore> settings;
  std::shared_ptr<core::BlockingPool> blocking_pool;
  core::DataPlaces data;
  // Where the seal key of the host's identity is.
  platform::PlatformOptions seal;
  core::Log log;
};

struct HostLifeOptions {
  // The program hands what the host's sessions use of the desktop (start.sessions); tests move the
  // ports and the address. Its settings store, pool, data places and log are the parts', so the
  // host the life starts writes where the life does.
  StartOptions start;
  // How long a stopping host's sessions have to end before they are cut.
  std::chrono::steady_clock::duration shutdown_wait = std::chrono::seconds(10);
  // The desktop is a Wayland session: capture, input and displays reach only XWayland, so every
  // session's panel says so in place of any other note on its display.
  bool wayland_session = false;
};

// Returns once the slot says the program stops, its host stopped first. Cancelled, it still stops
// its host to the end before it ends.
asio::awaitable<void> run_host_life(HostLifeParts parts, HostLifeOptions options);

}  // namespace larkspool::stream_host
