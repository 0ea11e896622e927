// Noticing a device or server switch, and going back to the server the user chose once it
// answers again after the bridge moved to a fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "client-vh/context/bridge_context.h"
#include "client-vh/link/connect.h"
#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"

namespace larkspool::client_vh {

constexpr std::chrono::seconds watcher_period{20};
constexpr std::chrono::seconds probe_limit{2};

// Where the link for `server` will connect: the configured port, or one up when encrypted.
core::Result<ServerAddress> link_endpoint(std::string_view server, bool encryption);

// What the watcher uses of the bridge: the settings it reads the preferred server from, the
// cells it switches, whether a device is attached, and the log.
struct WatcherParts : PartsOf<part::Settings, part::Cells, part::Signals, part::Log> {
  using PartsOf::PartsOf;
};

// Every 20 s: when the preferred server (the `server` setting) is not the current one and no
// device is attached to the kernel's vhci, probe the port its link will use and switch to it
// when it answers. Never ends.
asio::awaitable<void> preferred_server_watcher(WatcherParts parts, std::shared_ptr<core::AwaitingClock> clock);

}  // namespace larkspool::client_vh
