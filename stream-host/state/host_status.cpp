// The host event's JSON text, built from fixed templates.
#include "stream-host/state/host_status.h"

#include <fmt/format.h>

#include "core/net/endpoint_text.h"
#include "core/text/json_writer.h"
#include "stream-host/state/private_address.h"

namespace larkspool::stream_host {

namespace {

const char* boolean(bool value) { return value ? "true" : "false"; }

// Gives a finished JSON object for host_status_json to insert as it is. The template puts no
// quotes around text values, so each must go through json_escape_into, while numbers and booleans
// go in bare.
std::string session_json(const SessionStatus& s) {
  // Turned into text beforehand because the placeholder takes either a number or null. A first
  // frame at 0 ms stays 0 and is not mistaken for none.
  auto first_frame = s.first_frame_ms ? fmt::format("{}", *s.first_frame_ms) : std::string("null");
  auto note = s.display_note.empty() ? std::string("null") : core::json_escape_into(s.display_note);
  // The arguments fill the placeholders by position, so a new field needs its key and its argument
  // at the same place in both lists. Doubled braces print as single ones.
  return fmt::format(
      R"({{"client":{},"phase":{},"width":{},"height":{},"fps":{},"codec":{},"bitrate_kbps":{},"control":{},)"
      R"("since":{},"host_audio":{},"audio_channels":{},"first_frame_ms":{},"display_note":{},"stats":{{"frames":{},)"
      R"("bytes":{},)"
      R"("idr":{},"repeats":{},"rfi":{},"audio_frames":{},"audio_silence":{},"behind":{},"at_ms":{}}}}})",
      core::json_escape_into(s.client), core::json_escape_into(s.phase), s.width, s.height, s.fps,
      core::json_escape_into(s.codec), s.bitrate_kbps, boolean(s.control), s.since,
      core::json_escape_into(s.host_audio), s.audio_channels, first_frame, note, s.stats.frames, s.stats.bytes,
      s.stats.idr, s.stats.repeats, s.stats.rfi, s.stats.audio_frames, s.stats.audio_silence, s.stats.behind,
      s.stats.at_ms);
}

// The ending depends on the address alone, and the port plays no part in it.
std::string peer_text(const asio::ip::address& address, std::uint16_t port) {
  auto text = core::endpoint_text(address, port);
  return is_private_address(address) ? fmt::format("{} · casa", text) : fmt::format("{} · de fuera", text);
}

}  // namespace

std::string_view codec_status_text(stream_contract::VideoCodec codec) {
  switch (codec) {
    case stream_contract::VideoCodec::H264: return "H.264";
    case stream_contract::VideoCodec::Hevc: return "HEVC";
    case stream_contract::VideoCodec::Av1: return "AV1";
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler can
  // warn when a new codec lacks its case.
  return "";
}

// Builds each variable part as a JSON fragment, then joins them in the last template. A part whose
// key is in that template must yield a value or null; one that may be missing altogether brings
// its own comma and key, or is empty.
std::string host_status_json(const HostStatus& status) {
  std::string pairing;
  for (const auto& p : status.pairing) {
    // The empty string marks the first element: two prompts give "[{...}", then ",{...}", and the
    // closing bracket follows after the loop.
    pairing += pairing.empty() ? "[" : ",";
    pairing += fmt::format(R"({{"id":{},"device":{},"attempt":{},"from":{},"since":{},"claims":{}}})",
                           core::json_escape_into(p.id), core::json_escape_into(p.device), p.attempt,
                           core::json_escape_into(p.from), p.since, core::json_escape_into(p.claims));
  }
  pairing = pairing.empty() ? std::string("null") : pairing + "]";
  auto session = status.session ? session_json(*status.session) : std::string("null");
  // The reason carries its own leading comma, so an empty reason key leaves the object closing
  // right after the detail.
  auto error = status.error ? fmt::format(R"({{"key":{},"detail":{}{}}})", core::json_escape_into(status.error->key),
                                          core::json_escape_into(status.error->detail),
                                          status.error->why.key.empty()
                                              ? std::string()
                                              : ",\"why\":" + core::page_reason_json(status.error->why))
                            : std::string("null");
  auto ended = status.pairing_end
                   ? fmt::format(R"({{"attempt":{},"device":{},"from":{},"paired":{},"at":{}}})",
                                 status.pairing_end->attempt, core::json_escape_into(status.pairing_end->device),
                                 core::json_escape_into(status.pairing_end->from), boolean(status.pairing_end->paired),
                                 status.pairing_end->at)
                   : std::string("null");
  // For "later" with host_name and host_hdr this gives ,"later":["host_name","host_hdr"]. The name
  // is written unescaped, so pass only plain literals.
  auto list = [](std::string_view name, const std::vector<std::string>& items) {
    if (items.empty()) return std::string();
    std::string out = fmt::format(",\"{}\":[", name);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      out += core::json_escape_into(items[i]);
    }
    return out + "]";
  };
  std::string forget;
  for (const auto& f : status.forget) {
    forget += forget.empty() ? ",\"forget\":[" : ",";
    forget += fmt::format(R"({{"id":{},"name":{},"from":{},"since":{}}})", core::json_escape_into(f.id),
                          core::json_escape_into(f.name), core::json_escape_into(f.from), f.since);
  }
  // Closes the array only if the loop opened it, since a lone bracket would break the document.
  if (!forget.empty()) forget += "]";
  std::string app_end;
  if (status.app_end) {
    // An unknown exit status of 0xFFFFFFFF is written in decimal, as 4294967295.
    app_end = fmt::format(R"(,"app_end":{{"title":{},"exit_status":{},"at":{}{}}})",
                          core::json_escape_into(status.app_end->title), status.app_end->exit_status,
                          status.app_end->at, list("lines", status.app_end->last_lines));
  }
  // The last four placeholders stand together without commas because each fragment starts with its
  // own. When all are empty, the document ends after "public".
  return fmt::format(
      R"({{"on":{},"address":{},"hostname":{},"clients":{},"pairing":{},"session":{},"error":{},"pairing_end":{},"public":{}{}{}{}{}}})",
      boolean(status.on), core::json_escape_into(status.address), core::json_escape_into(status.hostname),
      status.clients, pairing, session, error, ended, core::json_escape_into(status.public_address),
      list("addresses", status.addresses), list("later", status.later), forget, app_end);
}

// A bare std::nullopt fits both overloads and does not compile, so callers pass a typed optional.
std::string format_peer_address(const std::optional<asio::ip::tcp::endpoint>& peer) {
  if (!peer) return "?";
  return peer_text(peer->address(), peer->port());
}

std::string format_peer_address(const std::optional<asio::ip::udp::endpoint>& peer) {
  if (!peer) return "?";
  return peer_text(peer->address(), peer->port());
}

}  // namespace larkspool::stream_host
