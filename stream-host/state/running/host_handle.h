// The running host as the bridge holds it: its controls for the page and the phone, and the
// verbs the streaming host task uses for the status and the PIN entry. Its parts stay inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/notify.h"
#include "core/locked.h"
#include "stream-host/controls/host_controls.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/host_status.h"
#include "stream-host/state/identity.h"
#include "stream-host/state/running/admission_desk.h"
#include "stream-host/state/running/app_shelf.h"
#include "stream-host/state/running/input_switches.h"
#include "stream-host/state/running/local_addresses.h"
#include "stream-host/state/running/paired_store.h"
#include "stream-host/state/running/public_address.h"
#include "stream-host/state/running/session_record.h"

namespace larkspool::stream_host {

// The parts of the host's state the handle works on: the stores and desks its controls read and
// change, the figures and addresses the status shows, the input switches, and the host's set-up
// (the search path a saved application's program is checked on). The identity is handed in with
// them; the handle reads nothing of it.
struct HandleParts {
  std::shared_ptr<const HostIdentity> identity;
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<PairedStore> paired;
  std::shared_ptr<AdmissionDesk> admission;
  std::shared_ptr<AppShelf> apps;
  std::shared_ptr<LaunchDesk> launch;
  std::shared_ptr<SessionFigures> figures;
  std::shared_ptr<PublicAddress> public_address;
  std::shared_ptr<LocalAddresses> local_addresses;
  std::shared_ptr<InputSwitches> input_switches;  // the page sets them; the session runtime hears it
};

class HostHandle final : public HostControls {
 public:
  explicit HostHandle(HandleParts parts) : parts_(std::move(parts)), commands_(parts_.launch->commands) {}

  bool change_quality(std::uint32_t bitrate_kbps, std::uint32_t fps, std::uint8_t repair_percent) override;
  bool launch_recorded() override;
  std::vector<AppEntry> applications() override;
  AppSaveResult save_application(AppEntry entry) override;
  AppRemoveResult remove_application(std::uint32_t id) override;
  std::vector<PairedClientRow> paired_clients() override;
  bool set_client_trust(std::string_view uniqueid, bool trusted) override;
  bool forget_client(std::string_view uniqueid) override;
  bool keep_client(std::string_view uniqueid) override;
  bool keep_both(std::string_view uniqueid) override;
  std::vector<PendingAdmissionView> waiting_admissions() override;
  bool decide_admission(std::uint64_t attempt, bool accept) override;
  bool end_session() override;
  std::optional<std::uint32_t> queue_speaker_tone(std::uint32_t channel, std::uint32_t frames) override;
  void set_input_switches(const stream_contract::InputAllow& allowed) override;
  bool request_encoder(const EncoderRequest& request) override;
  bool enter_pin(std::uint64_t attempt, std::string_view code) override;
  bool refuse_pin(std::uint64_t attempt) override;
  std::size_t refuse_pins_except(std::uint64_t kept) override;

  // Hands an encoder tuning to the session runtime; false once the runtime has stopped.
  bool tune_encoder(const stream_contract::EncoderTuning& tuning) const;
  // Asks the session runtime to end and stop; false once it has stopped.
  bool shut_down();

  // What the status shows of the host: how many clients are paired, the public address and the
  // home network's addresses now.
  std::size_t paired_count();
  std::string public_address();
  // The paired clients that asked to be forgotten and are still paired, oldest first.
  std::vector<ForgetPrompt> forget_prompts();
  LocalAddressFacts local_addresses();

  // A request whose PIN the page may enter, kept until it is answered or its attempt ends.
  void park_pin_request(PinRequest request);
  // The PIN box: every parked attempt that still waits for its PIN, in the order they came; those
  // that ended (their wait ran out, their client hung up, the person refused them) are let go.
  std::vector<PairingPrompt> pin_prompts();
  // Lets every parked request go unanswered (the host stops).
  void drop_pin_requests();
  // Waits for a PIN typed since the last wait.
  asio::awaitable<void> pin_typed();
  // Ends the attempts whose clients stopped answering; true while any attempt is left.
  bool sweep_pairing_attempts(std::chrono::steady_clock::time_point now);

 private:
  std::optional<PinRequest> take_pin_request(std::uint64_t attempt);

  HandleParts parts_;
  SessionCommandSender commands_;
  // The requests whose PIN the page may enter, in the order they came; at most one per attempt
  // that waits for its PIN.
  core::Locked<std::vector<PinRequest>> pending_pins_;
  // A PIN was typed: the host task watches the attempts until they end, so one whose client
  // stops after a PIN that did not match is told.
  core::NotifyOne pin_typed_;
};

// Sends the request to the running host's session runtime as a tuning change; false when no
// host runs or its runtime is gone.
bool deliver_encoder_request(HostControls* running, const EncoderRequest& request);

// The log line "codificador: el móvil pide ..." for a request and whether it was delivered.
std::string encoder_request_text(const EncoderRequest& request, bool delivered);

}  // namespace larkspool::stream_host
