// Where the host's parts tell the streaming host task what happened: the task installs its
// sender once the host runs; before that, and after it ends, events are dropped.
#pragma once

#include <optional>

#include "core/locked.h"
#include "stream-host/state/server_event.h"

namespace larkspool::stream_host {

struct ServerNotices {
  core::Locked<std::optional<ServerEventSender>> sender;
};

// Dropped silently without a sender or a receiver.
void send_server_event(ServerNotices& notices, ServerEvent event);

}  // namespace larkspool::stream_host
