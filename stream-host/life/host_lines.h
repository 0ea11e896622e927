// What the host's life makes of the events of a running host: the status the page reads, the log's
// lines, and which lines a peer could repeat at any rate and so are folded.
#pragma once

#include <optional>
#include <string>

#include "core/log/log_sink.h"
#include "stream-contract/host_event.h"
#include "stream-host/state/host_status.h"
#include "stream-host/state/server_event.h"

namespace larkspool::stream_host {

// Applies one session-side event to the status and logs it.
void apply_host_event(HostStatus& status, stream_contract::HostEvent event, const core::Log& log);

// The log's words (after the host's prefix) for an application that ended its session.
std::string app_end_log_text(const stream_contract::HostEvent::AppEnded& ended);

// The host log line of a pairing-service event.
std::string server_event_log_text(const ServerEvent& event);
// The kind under which the log folds the event's line (core::Log::folded) when any peer can
// cause it at any rate (a failed handshake, a rejected certificate, a request without a paired
// certificate, the last per peer); none for the others.
std::optional<std::string> server_event_fold_kind(const ServerEvent& event);

}  // namespace larkspool::stream_host
