// The running host's controls, each on the one part it changes.
#include "stream-host/state/running/host_handle.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace larkspool::stream_host {

bool HostHandle::change_quality(std::uint32_t bitrate_kbps, std::uint32_t fps, std::uint8_t repair_percent) {
  return commands.send(SessionCommand{SessionCommand::QualityChange{bitrate_kbps, fps, repair_percent}});
}

bool HostHandle::session_running() {
  if (!parts.launch) return false;
  return parts.launch->running.with([](auto& running) { return running.has_value(); }).value_or(false);
}

std::vector<AppEntry> HostHandle::applications() {
  auto listed = list_applications(*parts.apps);
  return listed ? std::move(*listed) : std::vector<AppEntry>{};
}

AppSaveResult HostHandle::save_application(AppEntry entry) {
  return stream_host::save_application(*parts.apps, std::move(entry), parts.config->search_path);
}

AppRemoveResult HostHandle::remove_application(std::uint32_t id) {
  return stream_host::remove_application(*parts.apps, id);
}

std::vector<PairedClientRow> HostHandle::paired_clients() { return parts.paired->rows(); }

bool HostHandle::set_client_trust(std::string_view uniqueid, bool trusted) {
  return parts.paired->set_trust(uniqueid, trusted);
}

bool HostHandle::forget_client(std::string_view uniqueid) { return parts.paired->forget(uniqueid); }

std::vector<PendingAdmissionView> HostHandle::waiting_admissions() {
  return pending_admissions_snapshot(*parts.admission);
}

bool HostHandle::decide_admission(std::uint64_t attempt, bool accept) {
  return answer_admission_attempt(*parts.admission, attempt, accept ? 0 : 1);
}

bool HostHandle::end_session() { return commands.send(SessionCommand{SessionCommand::Cancel{}}); }

std::optional<std::uint32_t> HostHandle::queue_speaker_tone(std::uint32_t channel, std::uint32_t frames) {
  auto audio = parts.figures->audio.get().value_or(nullptr);
  if (!audio) return std::nullopt;
  auto channels = session_record_snapshot(*parts.figures).audio_channels;
  if (channel >= channels) return std::nullopt;
  audio->tone_request.set(ToneRequest{channel + 1, frames, frames});
  return channels;
}

bool deliver_encoder_request(const HostHandle* running, const EncoderRequest& request) {
  if (running == nullptr) return false;
  EncoderTuning tuning;
  tuning.preset = request.preset;
  tuning.two_pass = request.two_pass;
  // The phone says 0 not given, 2 on, anything else off; the encoder reads 0 default, 1 off, 2 on.
  tuning.aq = request.aq == 0 ? 0 : request.aq == 2 ? 2 : 1;
  tuning.vbv_percent = request.vbv_percent;
  tuning.min_qp = request.min_qp;
  return running->commands.send(SessionCommand{SessionCommand::TuningChange{tuning}});
}

std::string encoder_request_text(const EncoderRequest& request, bool delivered) {
  std::vector<std::string> parts;
  if (request.preset != 0) parts.push_back(fmt::format("preset P{}", request.preset));
  if (request.two_pass != 0) parts.push_back(fmt::format("pasadas {}", request.two_pass));
  if (request.aq != 0) parts.push_back(fmt::format("reparto por zonas {}", request.aq == 2 ? "sí" : "no"));
  if (request.vbv_percent != 0) parts.push_back(fmt::format("holgura {} %", request.vbv_percent));
  parts.push_back(request.min_qp != 0 ? fmt::format("suelo {}", request.min_qp) : std::string("sin suelo"));
  return fmt::format("codificador: el móvil pide {}{}", fmt::join(parts, " · "),
                     delivered ? "" : " — sin sesión de vídeo");
}

}  // namespace larkspool::stream_host
