// The running host's controls, each on the one part it changes.
#include "stream-host/state/running/host_handle.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "stream-host/state/apps/app_program.h"

namespace larkspool::stream_host {

bool HostHandle::change_quality(std::uint32_t bitrate_kbps, std::uint32_t fps, std::uint8_t repair_percent) {
  return commands_.send(SessionCommand{SessionCommand::QualityChange{bitrate_kbps, fps, repair_percent}});
}

bool HostHandle::launch_recorded() {
  if (!parts_.launch) return false;
  return parts_.launch->running.read([](const auto& running) { return running.has_value(); }).value_or(false);
}

std::vector<AppEntry> HostHandle::applications() {
  auto listed = list_applications(*parts_.apps);
  return listed ? std::move(*listed) : std::vector<AppEntry>{};
}

AppSaveResult HostHandle::save_application(AppEntry entry) {
  return stream_host::save_application(*parts_.apps, std::move(entry), parts_.config->search_path);
}

AppRemoveResult HostHandle::remove_application(std::uint32_t id) {
  return stream_host::remove_application(*parts_.apps, id);
}

std::vector<PairedClientRow> HostHandle::paired_clients() { return parts_.paired->rows(); }

bool HostHandle::set_client_trust(std::string_view uniqueid, bool trusted) {
  return parts_.paired->set_trust(uniqueid, trusted);
}

bool HostHandle::forget_client(std::string_view uniqueid) {
  bool forgotten = parts_.paired->forget(uniqueid);
  if (forgotten) drop_forget_ask(*parts_.admission->ledger, uniqueid);
  return forgotten;
}

bool HostHandle::keep_client(std::string_view uniqueid) { return drop_forget_ask(*parts_.admission->ledger, uniqueid); }

bool HostHandle::keep_both(std::string_view uniqueid) { return parts_.paired->drop_claim(uniqueid); }

std::vector<ForgetPrompt> HostHandle::forget_prompts() {
  std::vector<ForgetPrompt> prompts;
  for (auto& ask : forget_asks(*parts_.admission->ledger)) {
    // An entry forgotten meanwhile, by its own client or on the page, is no longer asked about.
    bool paired = parts_.paired
                      ->read([&](const PairedClients& clients) { return clients.by_unique_id.contains(ask.id); })
                      .value_or(false);
    if (paired) prompts.push_back(ForgetPrompt{std::move(ask.id), std::move(ask.name), std::move(ask.from), ask.since});
  }
  return prompts;
}

std::vector<PendingAdmissionView> HostHandle::waiting_admissions() {
  return pending_admissions_snapshot(*parts_.admission);
}

bool HostHandle::decide_admission(std::uint64_t attempt, bool accept) {
  return answer_admission_attempt(*parts_.admission, attempt, accept ? 0 : 1);
}

bool HostHandle::end_session() { return commands_.send(SessionCommand{SessionCommand::Cancel{}}); }

std::optional<std::uint32_t> HostHandle::queue_speaker_tone(std::uint32_t channel, std::uint32_t frames) {
  auto audio = parts_.figures->audio.get().value_or(nullptr);
  if (!audio) return std::nullopt;
  auto channels = session_record_snapshot(*parts_.figures).audio_channels;
  if (channel >= channels) return std::nullopt;
  audio->tone_request.set(stream_contract::ToneRequest{channel + 1, frames, frames});
  return channels;
}

bool HostHandle::tune_encoder(const stream_contract::EncoderTuning& tuning) const {
  return commands_.send(SessionCommand{SessionCommand::TuningChange{tuning}});
}

bool HostHandle::shut_down() { return commands_.send(SessionCommand{SessionCommand::Shutdown{}}); }

void HostHandle::set_input_switches(const stream_contract::InputAllow& allowed) { parts_.input_switches->set(allowed); }

std::size_t HostHandle::paired_count() { return parts_.paired->snapshot().size(); }

std::string HostHandle::public_address() { return stream_host::public_address(*parts_.public_address); }

LocalAddressFacts HostHandle::local_addresses() {
  return parts_.local_addresses ? stream_host::local_addresses(*parts_.local_addresses) : LocalAddressFacts{};
}

void HostHandle::park_pin_request(PinRequest request) {
  pending_pins_.with([&](std::vector<PinRequest>& parked) { parked.push_back(std::move(request)); });
}

std::optional<PinRequest> HostHandle::take_pin_request(std::uint64_t attempt) {
  auto taken = pending_pins_.with([&](std::vector<PinRequest>& pins) -> std::optional<PinRequest> {
    auto found = std::ranges::find_if(pins, [&](const PinRequest& pin) { return pin.attempt == attempt; });
    if (found == pins.end()) return std::nullopt;
    PinRequest request = std::move(*found);
    pins.erase(found);
    return request;
  });
  return taken ? std::move(*taken) : std::nullopt;
}

std::vector<PairingPrompt> HostHandle::pin_prompts() {
  auto& admission = *parts_.admission;
  std::vector<PinRequest> ended;  // released outside the lock
  auto shown = pending_pins_.with([&](std::vector<PinRequest>& pins) {
    std::vector<PairingPrompt> prompts;
    for (auto it = pins.begin(); it != pins.end();) {
      if (!waits_for_pin(admission, it->attempt)) {
        ended.push_back(std::move(*it));
        it = pins.erase(it);
        continue;
      }
      prompts.push_back(PairingPrompt{it->uniqueid, it->device_name, it->attempt, it->from, it->since, it->claims});
      ++it;
    }
    return prompts;
  });
  return shown ? std::move(*shown) : std::vector<PairingPrompt>{};
}

bool HostHandle::enter_pin(std::uint64_t attempt, std::string_view code) {
  if (attempt == 0) return false;
  auto pending = take_pin_request(attempt);
  if (!pending) return false;
  bool delivered = pending->reply.send(std::string(code));
  if (delivered) pin_typed_.notify_one();
  return delivered;
}

bool HostHandle::refuse_pin(std::uint64_t attempt) {
  if (attempt == 0) return false;
  bool refused = refuse_waiting_pairing(*parts_.admission, attempt);
  if (auto pending = take_pin_request(attempt)) pending->reply.send(std::nullopt);
  return refused;
}

// Their parked requests go with the next look at the PIN box (pin_prompts).
std::size_t HostHandle::refuse_pins_except(std::uint64_t kept) {
  return refuse_waiting_pairings_except(*parts_.admission, kept);
}

void HostHandle::drop_pin_requests() {
  auto pending = pending_pins_.with(
      [](std::vector<PinRequest>& pins) { return std::exchange(pins, std::vector<PinRequest>{}); });
  if (pending) {
    for (auto& pin : *pending) pin.reply.send(std::nullopt);
  }
}

asio::awaitable<void> HostHandle::pin_typed() { return pin_typed_.wait(); }

bool HostHandle::sweep_pairing_attempts(std::chrono::steady_clock::time_point now) {
  return stream_host::sweep_pairing_attempts(*parts_.admission, now);
}

bool deliver_encoder_request(HostControls* running, const EncoderRequest& request) {
  return running != nullptr && running->request_encoder(request);
}

bool HostHandle::request_encoder(const EncoderRequest& request) {
  stream_contract::EncoderTuning tuning;
  tuning.preset = request.preset;
  tuning.two_pass = request.two_pass;
  // The phone says 0 not given, 2 on, anything else off; the encoder reads 0 default, 1 off, 2 on.
  tuning.aq = request.aq == 0 ? 0 : request.aq == 2 ? 2 : 1;
  tuning.vbv_percent = request.vbv_percent;
  tuning.min_qp = request.min_qp;
  return tune_encoder(tuning);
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
