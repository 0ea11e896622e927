// The page's actions on the running streaming host: the application list, paired clients and
// their trust, the device waiting to be let in, the PIN, the end of a session and the speaker
// tone into the stream. Each takes one store lock of the host for its whole work, file write
// included; a store file that cannot be written leaves memory as it was and reports a failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "stream-host/state/host_shared.h"

namespace larkspool::client_vh {

using AppKeyResult = core::Expected<std::uint32_t, std::string>;  // the entry's id, or an error key

// None: no host runs.
std::optional<AppKeyResult> host_apps_save(stream_host::HostHandle* host, stream_host::AppEntry entry);
std::optional<core::Expected<void, std::string>> host_apps_remove(stream_host::HostHandle* host, std::uint32_t id);
std::optional<std::string> host_apps_json(stream_host::HostHandle* host);

struct ClientRow {
  std::string id;
  std::string name;
  bool trusted = false;
  std::uint64_t paired = 0;
  std::uint64_t seen = 0;
};
std::optional<std::vector<ClientRow>> host_clients_list(stream_host::HostHandle* host);

// True when the client was found (and the file written).
bool host_trust_client(stream_host::HostHandle* host, std::string_view uniqueid, bool on);
bool host_forget_client(stream_host::HostHandle* host, std::string_view uniqueid);

bool host_decide_request(stream_host::HostHandle* host, std::string_view id, bool accept);
// None: no host; inner none: nothing waits.
std::optional<std::optional<stream_host::PendingAdmissionView>> host_pending_request(stream_host::HostHandle* host);

bool host_end_session(stream_host::HostHandle* host);

enum class ToneOutcome { NoHost, Queued, Refused };
// The tone's length is clamped to 120..4000 ms and counted in 5 ms units.
ToneOutcome host_speaker_tone(stream_host::HostHandle* host, std::uint32_t channel, std::uint32_t ms);

// "FL", "FR", "C", "LFE", "BL", "BR", "SL", "SR", "?" above 7.
std::string_view speaker_channel_name(std::uint32_t index);

// The extension after the last dot of the file name is "png" in any ASCII case, the dot not first.
bool has_png_extension(std::string_view path);

}  // namespace larkspool::client_vh
