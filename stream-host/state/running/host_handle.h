// The running host as the bridge holds it: its controls for the page and the phone, and the
// parts the streaming host task reads for the status and the PIN entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/notify.h"
#include "core/locked.h"
#include "stream-host/contract/host_controls.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/identity.h"
#include "stream-host/state/running/admission_desk.h"
#include "stream-host/state/running/app_shelf.h"
#include "stream-host/state/running/input_switches.h"
#include "stream-host/state/running/paired_store.h"
#include "stream-host/state/running/public_address.h"
#include "stream-host/state/running/session_record.h"

namespace larkspool::stream_host {

// The parts of the host's state the handle works on, and who the host is and how it is set up
// (fixed at start, for whoever holds the running host to read).
struct HandleParts {
  std::shared_ptr<const HostIdentity> identity;
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<PairedStore> paired;
  std::shared_ptr<AdmissionDesk> admission;
  std::shared_ptr<AppShelf> apps;
  std::shared_ptr<LaunchDesk> launch;
  std::shared_ptr<SessionFigures> figures;
  std::shared_ptr<PublicAddress> public_address;
  std::shared_ptr<InputSwitches> input_switches;  // the page sets them; sessions read them
};

struct HostHandle final : HostControls {
  explicit HostHandle(HandleParts parts) : parts(std::move(parts)), commands(this->parts.launch->commands) {}

  bool change_quality(std::uint32_t bitrate_kbps, std::uint32_t fps, std::uint8_t repair_percent) override;
  bool session_running() override;
  std::vector<AppEntry> applications() override;
  AppSaveResult save_application(AppEntry entry) override;
  AppRemoveResult remove_application(std::uint32_t id) override;
  std::vector<PairedClientRow> paired_clients() override;
  bool set_client_trust(std::string_view uniqueid, bool trusted) override;
  bool forget_client(std::string_view uniqueid) override;
  std::vector<PendingAdmissionView> waiting_admissions() override;
  bool decide_admission(std::uint64_t attempt, bool accept) override;
  bool end_session() override;
  std::optional<std::uint32_t> queue_speaker_tone(std::uint32_t channel, std::uint32_t frames) override;

  HandleParts parts;
  SessionCommandSender commands;
  // The requests whose PIN the page may enter, in the order they came; at most one per attempt
  // that waits for its PIN.
  core::Locked<std::vector<PinRequest>> pending_pins;
  // A PIN was typed: the host task watches the attempts until they end, so one whose client
  // stops after a PIN that did not match is told.
  core::NotifyOne pin_typed;
};

// The phone's encoder request as the bridge decodes it.
struct EncoderRequest {
  std::uint8_t preset = 0;
  std::uint8_t two_pass = 0;
  std::uint8_t aq = 0;  // 0 not given, 2 on, anything else off
  std::uint16_t vbv_percent = 0;
  std::uint8_t min_qp = 0;
};

// Sends the request to the running host's session runtime as a tuning change; false when no
// host runs or its runtime is gone.
bool deliver_encoder_request(const HostHandle* running, const EncoderRequest& request);

// The log line "codificador: el móvil pide ..." for a request and whether it was delivered.
std::string encoder_request_text(const EncoderRequest& request, bool delivered);

}  // namespace larkspool::stream_host
