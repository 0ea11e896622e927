// Launch, resume and cancel.
#include "stream-host/service/nvhttp_launch.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/decimal.h"
#include "stream-host/service/service_host.h"
#include "stream-host/service/xml.h"
#include "stream-host/state/apps/app_program.h"

namespace larkspool::stream_host {

namespace {

// Checks a launch or resume request, records it as the running session and hands it to the session
// runtime. Parameters are read into a LaunchRecord before the running-session lock is taken; under
// the lock the record is matched with what already runs, stored and sent as a command. Later
// requests judge by that stored record whether an app is running, so a failed send must clear it
// again. Cancel empties the same slot and sends its own command. Refusals go to the client in
// English, while a bad mode, a program that cannot start and an absent runtime are also told to
// the host in Spanish.
std::optional<LaunchMode> parse_mode(std::string_view text) {
  std::array<std::uint32_t, 3> values{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto cut = text.find('x');
    if (cut == std::string_view::npos && i < 2) return std::nullopt;
    auto value = core::parse_decimal_as<std::uint32_t>(text.substr(0, cut));
    if (!value) return std::nullopt;
    values[i] = *value;
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  }
  return LaunchMode{values[0], values[1], values[2]};
}

// The mode as the client sent it, fit for a reply and a log line: its first 32 bytes, anything but
// printable ASCII as "?".
std::string quoted_mode(std::string_view text) {
  std::string shown;
  for (char c : text.substr(0, 32)) shown += c >= ' ' && c <= '~' ? c : '?';
  if (text.size() > 32) shown += "...";
  return shown;
}

// The fallback covers a malformed number as well as a missing one; a parameter where that
// difference matters has to be parsed on its own, as "rikeyid" is.
std::uint32_t u32_or(const std::map<std::string, std::string>& query, const char* name, std::uint32_t fallback) {
  return map_get_u32(query, name).value_or(fallback);
}

bool flag(const std::map<std::string, std::string>& query, const char* name) {
  auto found = query.find(name);
  return found != query.end() && found->second == "1";
}

}  // namespace

// The first rule broken names the fault, so the order of the checks decides which message the
// client sees. The bounds look at the shorter and the longer side, not at width and height, which
// lets an upright picture such as 1080x1920 pass by the same rules as 1920x1080.
core::Expected<LaunchMode, ModeFault> read_launch_mode(std::string_view text) {
  auto mode = parse_mode(text);
  if (!mode) return std::unexpected(ModeFault::NotAMode);
  if (std::min(mode->width, mode->height) < launch_min_side) return std::unexpected(ModeFault::SideTooShort);
  if (std::max(mode->width, mode->height) > launch_max_side) return std::unexpected(ModeFault::SideTooLong);
  // Multiplied in 64 bits: a 32-bit product could wrap to a small number and let an oversized
  // picture through.
  if (std::uint64_t{mode->width} * mode->height > launch_max_pixels) return std::unexpected(ModeFault::TooManyPixels);
  if (mode->fps < launch_min_fps || mode->fps > launch_max_fps) return std::unexpected(ModeFault::RateOutOfRange);
  return *mode;
}

std::string mode_fault_english(ModeFault fault, std::string_view text) {
  auto mode = quoted_mode(text);
  switch (fault) {
    case ModeFault::NotAMode: return fmt::format("The mode \"{}\" is not width x height x frame rate", mode);
    case ModeFault::SideTooShort:
      return fmt::format("The mode {} cannot be shown: each side must be at least {} pixels", mode, launch_min_side);
    case ModeFault::SideTooLong:
      return fmt::format("The mode {} cannot be shown: each side must be at most {} pixels", mode, launch_max_side);
    case ModeFault::TooManyPixels:
      // The size in brackets is an example worked out from the limits: the longest side allowed
      // and the other side that then uses up the pixels.
      return fmt::format("The mode {} cannot be shown: a picture may hold at most {} pixels ({}x{})", mode,
                         launch_max_pixels, launch_max_side, launch_max_pixels / launch_max_side);
    case ModeFault::RateOutOfRange:
      return fmt::format("The mode {} cannot be shown: the frame rate must be {} to {}", mode, launch_min_fps,
                         launch_max_fps);
  }
  return {};
}

std::string mode_fault_text(ModeFault fault, std::string_view text) {
  auto mode = quoted_mode(text);
  switch (fault) {
    case ModeFault::NotAMode: return fmt::format("el modo «{}» no es ancho x alto x imágenes por segundo", mode);
    case ModeFault::SideTooShort:
      return fmt::format("ninguna pantalla puede mostrar el modo {}: cada lado ha de tener al menos {} píxeles", mode,
                         launch_min_side);
    case ModeFault::SideTooLong:
      return fmt::format("ninguna pantalla puede mostrar el modo {}: cada lado ha de tener como mucho {} píxeles", mode,
                         launch_max_side);
    case ModeFault::TooManyPixels:
      return fmt::format("ninguna pantalla puede mostrar el modo {}: una imagen tiene como mucho {} píxeles ({}×{})",
                         mode, launch_max_pixels, launch_max_side, launch_max_pixels / launch_max_side);
    case ModeFault::RateOutOfRange:
      return fmt::format("ninguna pantalla puede mostrar el modo {}: las imágenes por segundo han de ser de {} a {}",
                         mode, launch_min_fps, launch_max_fps);
  }
  // Reached just for a value outside the enumeration; with no `default` above, compilers can warn
  // when a new fault has no text.
  return {};
}

// Accepts the id as an unsigned number or as a negative signed one and returns the same 32 bits
// for both spellings: "-1" and "4294967295" give one id.
std::optional<std::uint32_t> parse_key_id(std::string_view text) {
  if (!text.starts_with('-')) return core::parse_decimal_as<std::uint32_t>(text);
  auto magnitude = text.substr(1);
  // A second sign ("-+5") is no number either.
  if (magnitude.starts_with('+')) return std::nullopt;
  // The magnitude may reach 2147483648, that of the lowest signed 32-bit number, and no further.
  auto value = core::parse_decimal(magnitude, std::uint64_t{1} << 31);
  if (!value) return std::nullopt;
  // Unsigned subtraction wraps by definition: for "-5" it gives 4294967291, the two's complement
  // pattern of -5.
  return static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(*value));
}

// Absent for a missing key and for text that is not a 32-bit decimal alike; a caller that must
// tell them apart looks the key up itself.
std::optional<std::uint32_t> map_get_u32(const std::map<std::string, std::string>& map, std::string_view key) {
  auto found = map.find(std::string(key));
  if (found == map.end()) return std::nullopt;
  return core::parse_decimal_as<std::uint32_t>(found->second);
}

constexpr std::string_view no_session_runtime_text =
    "no se lanza nada: el servicio de sesiones del host no está en marcha; apaga y enciende el host";

NvReply handle_launch_or_resume(const ServiceHost& host, const NvRequest& request, bool resume,
                                const std::optional<std::vector<std::uint8_t>>& cert) {
  const char* result_name = resume ? "resume" : "gamesession";
  std::string address = fmt::format("rtsp://{}:{}", local_addresses(*host.local_addresses).local_ip.to_string(),
                                    host.config->rtsp_port);
  const auto& query = request.query;

  LaunchRecord record;
  auto missing = [&] {
    return xml_reply(400, "Missing a required launch parameter", fmt::format("<{0}>0</{0}>", result_name));
  };
  // A mode no display can show is refused here, before the session runtime or any display hears of it.
  LaunchMode mode;
  // A request without a mode is not refused: it goes on with the values LaunchMode starts with,
  // and the limits are not applied to them.
  if (auto given = query.find("mode"); given != query.end()) {
    auto read = read_launch_mode(given->second);
    if (!read) {
      auto why = mode_fault_text(read.error(), given->second);
      send_server_event(*host.notices, ServerEvent{ServerEvent::Note{fmt::format("no se lanza nada: {}", why)}});
      return xml_reply(400, mode_fault_english(read.error(), given->second), fmt::format("<{0}>0</{0}>", result_name));
    }
    mode = *read;
  }
  record.width = mode.width;
  record.height = mode.height;
  record.fps = mode.fps;
  auto rikey = query.find("rikey");
  if (rikey == query.end()) return missing();
  auto key = hex_decode(rikey->second);
  // The length has to be checked before the copy, which writes as many bytes as were decoded into
  // the record's key. A key that is not hex or not 16 bytes is answered like a missing one.
  if (!key || key->size() != 16) return missing();
  std::copy(key->begin(), key->end(), record.rikey.begin());
  record.appid = u32_or(query, "appid", 0);
  // Sealed audio takes its IVs from this id: one taken as 0 by mistake decodes as noise.
  if (auto key_id = query.find("rikeyid"); key_id != query.end()) {
    // Parsed apart from the other numbers so that a malformed id is refused; `u32_or` would
    // quietly turn it into its fallback.
    auto parsed = parse_key_id(key_id->second);
    if (!parsed)
      return xml_reply(400, "Invalid rikeyid: not a 32-bit decimal", fmt::format("<{0}>0</{0}>", result_name));
    record.rikeyid = *parsed;
  }
  record.local_audio_play_mode = flag(query, "localAudioPlayMode");
  record.surround_audio_info = u32_or(query, "surroundAudioInfo", 0x30002);
  record.hdr_mode = flag(query, "hdrMode");
  record.sops = flag(query, "sops");
  record.display_mode = u32_or(query, "x-ls-display-mode", 0);
  if (auto uniqueid = query.find("uniqueid"); uniqueid != query.end()) record.uniqueid = uniqueid->second;
  if (cert) {
    // The first `value_or` covers a client list that could not be read, the second a certificate
    // with no pairing. Both leave an empty key, and the launch goes on.
    record.paired_key =
        host.paired->read([&](const PairedClients& clients) { return paired_key_of_certificate(clients, *cert); })
            .value_or(std::nullopt)
            .value_or(std::string());
  }
  record.client_address = request.peer_ip;
  // Taken before the request is accepted, so a launch refused further down has used up its serial
  // and accepted ones may have gaps between them.
  record.serial = host.launch->next_serial();

  // The check, the lookup, the store and the send all happen under the running-session lock, so
  // two launches cannot both succeed.
  auto served = host.launch->running.with([&](std::optional<LaunchRecord>& running) -> NvReply {
    if (running) {
      if (!resume) return xml_reply(400, "An app is already running on this host", "<resume>0</resume>");
      // A resume keeps the app that is running, whatever "appid" the request names; the mode, keys
      // and client address are those of the new request.
      record.appid = running->appid;
      record.app = running->app;
    } else {
      if (resume) return xml_reply(503, "No running app to resume", "<resume>0</resume>");
      record.app = app_by_id(*host.apps, record.appid);
      if (!record.app) return xml_reply(404, "Unknown app", "<gamesession>0</gamesession>");
      // A program that is not there is said now, while the client waits for this answer, rather
      // than as a session that ends before its first frame.
      if (auto fault = launch_target_fault(record.app->target, host.config->search_path)) {
        auto words = program_fault_text(*fault, record.app->target, host.config->search_path);
        auto why = launch_fault_reason(*fault, record.app->title, record.app->target, host.config->search_path);
        send_server_event(*host.notices,
                          ServerEvent{ServerEvent::LaunchRefused{record.app->title, std::move(words), std::move(why)}});
        return xml_reply(500, fmt::format("The application cannot start: {}", program_fault_english(*fault)),
                         "<gamesession>0</gamesession>");
      }
    }
    // Stored as a copy first, because the send below moves the record away.
    running = record;
    // With no session runtime to take it (one that could not open its ports ends at once), a yes
    // would send the client to an address nobody serves and keep every later launch out.
    if (!host.launch->commands.send(SessionCommand{SessionCommand::Launch{std::move(record)}})) {
      // Left in place, the record would make every later launch fail as already running, with no
      // session behind it.
      running.reset();
      send_server_event(*host.notices, ServerEvent{ServerEvent::Note{std::string(no_session_runtime_text)}});
      return xml_reply(503, "The host's streaming session is not running; turn the host off and on again",
                       fmt::format("<{0}>0</{0}>", result_name));
    }
    XmlReply reply;
    xml_push_text(reply, "sessionUrl0", address);
    reply_with_flag(reply, result_name, true);
    return NvReply{std::move(reply)};
  });
  // No value means the running-session state could not be reached, so nothing was stored or sent.
  if (!served) return xml_reply(500, "Internal error");
  return std::move(*served);
}

// Succeeds whether or not an app was running, so a client may repeat it. The command is sent in
// both cases, and its result is ignored because the slot is already empty by then.
NvReply handle_cancel(const ServiceHost& host) {
  std::optional<LaunchRecord> released;
  // The old record is moved out and destroyed when the function returns, after the lock has been
  // let go.
  host.launch->running.with(
      [&](std::optional<LaunchRecord>& running) { released = std::exchange(running, std::nullopt); });
  (void)host.launch->commands.send(SessionCommand{SessionCommand::Cancel{}});
  return xml_reply(200, std::nullopt, "<cancel>1</cancel>");
}

}  // namespace larkspool::stream_host
