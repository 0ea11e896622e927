// The host status behind the page's "host" event, and the peer text of the host's log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/text/page_reason.h"
#include "stream-contract/session_stats.h"
#include "stream-contract/video_codec.h"

namespace larkspool::stream_host {

// A start failure of the host, or the last failure the session side reported.
struct HostError {
  std::string key;       // "host.error.*" and the other page-text key families
  std::string detail;    // the log's words, never shown on the page
  core::PageReason why;  // what the page says after the key's words, when the reason is known

  bool operator==(const HostError&) const = default;
};

struct SessionStatus {
  std::string client;
  std::string phase;       // "launched", "announced" or "streaming"
  std::string codec;       // "H.264", "HEVC", "AV1", or empty before the announcement
  std::string host_audio;  // PC sound state as last reported
  std::uint64_t since = 0;
  stream_contract::SessionStats stats;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t audio_channels = 0;
  bool control = false;
  std::optional<std::uint64_t> first_frame_ms;
  std::string display_note;  // page-text key of what the session's display could not do; empty when none

  bool operator==(const SessionStatus&) const = default;
};

// A PIN request the page may answer now: the page names its attempt when it answers.
struct PairingPrompt {
  std::string id;
  std::string device;
  std::uint64_t attempt = 0;
  std::string from;         // the client's address, empty when unknown
  std::uint64_t since = 0;  // unix seconds
  std::string claims;       // the paired device it claims to be by its device key; empty when none

  bool operator==(const PairingPrompt&) const = default;
};

// A paired client that asked to be forgotten without its certificate: the page asks the person.
struct ForgetPrompt {
  std::string id;  // the paired entry's key
  std::string name;
  std::string from;
  std::uint64_t since = 0;

  bool operator==(const ForgetPrompt&) const = default;
};

// How the latest typed-PIN attempt ended: paired, or the PIN did not match the client's.
struct PairingEnd {
  std::uint64_t attempt = 0;
  std::string device;
  std::string from;
  bool paired = false;
  std::uint64_t at = 0;  // unix seconds

  bool operator==(const PairingEnd&) const = default;
};

// How the application the last session followed ended, which ended that session.
struct AppEnd {
  std::string title;
  std::uint32_t exit_status = 0;  // 0xFFFFFFFF when unknown
  std::vector<std::string> last_lines;
  std::uint64_t at = 0;  // unix seconds

  bool operator==(const AppEnd&) const = default;
};

// Default-constructed: the switched-off status.
struct HostStatus {
  std::optional<SessionStatus> session;
  std::string address;  // local IP and HTTP port; empty while off
  std::string hostname;
  std::vector<PairingPrompt> pairing;  // in the order they came; null in the document when none
  std::optional<HostError> error;
  std::uint64_t clients = 0;
  bool on = false;
  // The address the internet sees this PC under (the rendezvous server's or an echo service's
  // word); empty while unknown.
  std::string public_address;
  std::optional<PairingEnd> pairing_end;
  // Where a client on the home network points ("<address>:<port>"), the status address first.
  std::vector<std::string> addresses;
  // Settings changed while a session streams that only the host's next start applies: they wait
  // for the session's end.
  std::vector<std::string> later;
  // Paired clients that asked to be forgotten, oldest first.
  std::vector<ForgetPrompt> forget;
  // Until the next launch, how the last application that ended its session ended.
  std::optional<AppEnd> app_end;

  bool operator==(const HostStatus&) const = default;
};

// The status text of a codec: "H.264", "HEVC", "AV1".
std::string_view codec_status_text(stream_contract::VideoCodec codec);

// The JSON document, keys in fixed order, no white space, absent parts as null; the public
// address after the members every reader knows, then the client addresses, the settings that wait
// for the session's end, the asks to be forgotten and the last application's end, each only when
// there are any. An error's reason follows its detail only when there is one.
std::string host_status_json(const HostStatus& status);

// "?" for none; otherwise the address and port followed by " · casa" or " · de fuera".
std::string format_peer_address(const std::optional<asio::ip::tcp::endpoint>& peer);
std::string format_peer_address(const std::optional<asio::ip::udp::endpoint>& peer);

}  // namespace larkspool::stream_host
