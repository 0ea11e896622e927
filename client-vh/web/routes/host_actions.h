// The page's actions on the running streaming host: the application list, paired clients and
// their trust, the device waiting to be let in, the end of a session and the speaker tone into
// the stream. Each goes through the host's controls, which own the host's state and its files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log_sink.h"
#include "core/result.h"
#include "stream-host/controls/host_controls.h"

namespace larkspool::client_vh {

// None: no host runs.
std::optional<stream_host::AppSaveResult> host_apps_save(stream_host::HostControls* host, stream_host::AppEntry entry);
std::optional<stream_host::AppRemoveResult> host_apps_remove(stream_host::HostControls* host, std::uint32_t id);
std::optional<std::string> host_apps_json(stream_host::HostControls* host);

using ClientRow = stream_host::PairedClientRow;
std::optional<std::vector<ClientRow>> host_clients_list(stream_host::HostControls* host);

// True when the client was found (and the host wrote its file).
bool host_trust_client(stream_host::HostControls* host, std::string_view uniqueid, bool on);
bool host_forget_client(stream_host::HostControls* host, std::string_view uniqueid);

// The person's answer to the waiting request of that attempt.
bool host_decide_request(stream_host::HostControls* host, std::uint64_t attempt, bool accept);
// None: no host; else the requests waiting, in the order they came.
std::optional<std::vector<stream_host::PendingAdmissionView>> host_pending_request(stream_host::HostControls* host);

bool host_end_session(stream_host::HostControls* host);

enum class ToneOutcome { NoHost, Queued, Refused };
// The tone's length is clamped to 120..4000 ms and counted in 5 ms units; a queued tone is said on `log`.
ToneOutcome host_speaker_tone(stream_host::HostControls* host, std::uint32_t channel, std::uint32_t ms,
                              const core::Log& log);

// "FL", "FR", "C", "LFE", "BL", "BR", "SL", "SR", "?" above 7.
std::string_view speaker_channel_name(std::uint32_t index);

}  // namespace larkspool::client_vh
