// Host-state actions of the interface, through the running host's controls.
#include "client-vh/web/routes/host_actions.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/json_writer.h"

namespace larkspool::client_vh {

namespace sh = stream_host;

// Passes the interface's host actions on to the running host and keeps no state of its own. The
// host pointer may be null, meaning no host is running: functions returning an optional then give
// nullopt, those returning bool give false, and the tone gives NoHost. A caller can thus tell a
// missing host from a host's refusal in the optional and tone forms, but not in the bool ones.
std::optional<sh::AppSaveResult> host_apps_save(sh::HostControls* host, sh::AppEntry entry) {
  if (host == nullptr) return std::nullopt;
  return host->save_application(std::move(entry));
}

std::optional<sh::AppRemoveResult> host_apps_remove(sh::HostControls* host, std::uint32_t id) {
  if (host == nullptr) return std::nullopt;
  return host->remove_application(id);
}

std::optional<std::string> host_apps_json(sh::HostControls* host) {
  if (host == nullptr) return std::nullopt;
  std::string out = "{\"apps\":[";
  bool first = true;
  for (const auto& e : host->applications()) {
    if (!first) out.push_back(',');
    first = false;
    // Doubled braces are fmt's escape for a literal one. The text fields have no quotes in this
    // template, so json_escape_into has to supply them.
    out += fmt::format(
        "{{\"id\":{},\"title\":{},\"target\":{},\"args\":{},\"workingDir\":{},\"image\":{},"
        "\"closeWithSession\":{},\"desktop\":{}}}",
        e.id, core::json_escape_into(e.title), core::json_escape_into(e.target), core::json_escape_into(e.args),
        core::json_escape_into(e.working_dir), core::json_escape_into(e.image), e.close_with_session ? "true" : "false",
        e.id == sh::desktop_app_id ? "true" : "false");
  }
  return out + "]}";
}

std::optional<std::vector<ClientRow>> host_clients_list(sh::HostControls* host) {
  if (host == nullptr) return std::nullopt;
  return host->paired_clients();
}

bool host_trust_client(sh::HostControls* host, std::string_view uniqueid, bool on) {
  return host != nullptr && host->set_client_trust(uniqueid, on);
}

bool host_forget_client(sh::HostControls* host, std::string_view uniqueid) {
  return host != nullptr && host->forget_client(uniqueid);
}

bool host_decide_request(sh::HostControls* host, std::uint64_t attempt, bool accept) {
  // Attempt 0 is turned down here and does not reach the host.
  return host != nullptr && attempt != 0 && host->decide_admission(attempt, accept);
}

std::optional<std::vector<sh::PendingAdmissionView>> host_pending_request(sh::HostControls* host) {
  if (host == nullptr) return std::nullopt;
  return host->waiting_admissions();
}

bool host_end_session(sh::HostControls* host) { return host != nullptr && host->end_session(); }

std::string_view speaker_channel_name(std::uint32_t index) {
  static constexpr std::string_view names[] = {"FL", "FR", "C", "LFE", "BL", "BR", "SL", "SR"};
  // Index 3 gives "LFE"; 8 and above give "?" instead of reading past the table.
  return index < 8 ? names[index] : "?";
}

ToneOutcome host_speaker_tone(sh::HostControls* host, std::uint32_t channel, std::uint32_t ms, const core::Log& log) {
  if (host == nullptr) return ToneOutcome::NoHost;
  // One frame stands for 5 ms, and the length is clamped before the division: 1000 ms gives 200
  // frames, 50 ms is raised to 120 and gives 24, 10000 ms is cut to 4000 and gives 800.
  std::uint32_t frames = std::min(std::max(ms, 120u), 4000u) / 5;
  auto channels = host->queue_speaker_tone(channel, frames);
  // An empty result is the host's refusal; otherwise it holds the session's channel count, which
  // the log line quotes.
  if (!channels) return ToneOutcome::Refused;
  log.line(fmt::format(
      "prueba de altavoces: tono de 660 Hz POR EL CABLE, solo canal {} ({}), {} ms, en una sesión de {} canales",
      channel, speaker_channel_name(channel), ms, *channels));
  return ToneOutcome::Queued;
}

}  // namespace larkspool::client_vh
