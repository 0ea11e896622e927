// Who may pair: the PIN requests on their way to the page, the single PIN pairing attempt, the
// one device waiting for a yes or no to its confirmation code, and what the person at the PC
// refused. The pairing service works it; the page answers through the host's controls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/channel.h"
#include "core/locked.h"
#include "stream-host/contract/host_controls.h"
#include "stream-host/state/pairing_slot.h"
#include "stream-host/state/running/server_notices.h"

namespace larkspool::stream_host {

// A pairing client waiting for a PIN typed on the PC; an absent PIN cancels it. The page shows
// the attempt with its address and time, and a PIN reaches it only under its attempt number.
struct PinRequest {
  std::string uniqueid;
  std::string device_name;
  core::OneshotSender<std::optional<std::string>> reply;
  std::uint64_t attempt = 0;
  std::string from;  // peer IP, empty when none
  std::uint64_t since = 0;
};

using PinRequestSender = core::MpscSender<PinRequest>;

// What the person at the PC refused: certificates for good, and the addresses they came from for
// a while, since a stranger makes a new certificate for every request at no cost.
struct PairingRefusals {
  std::vector<std::string> fingerprints;                                                 // newest last
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> addresses;  // address, refused until
};

// The one device waiting to be let in.
struct PendingAdmission {
  std::string uniqueid;
  std::string device_name;
  std::string code;  // the six-digit confirmation code
  std::string from;  // peer IP, empty when none
  std::uint64_t since = 0;
  core::OneshotSender<std::uint8_t> reply;
};

// No operation holds two of its locks, and none is held across a wait.
struct AdmissionDesk {
  AdmissionDesk(PinRequestSender pin_requests, std::shared_ptr<ServerNotices> notices)
      : pin_requests(std::move(pin_requests)), notices(std::move(notices)) {}
  AdmissionDesk(const AdmissionDesk&) = delete;
  AdmissionDesk& operator=(const AdmissionDesk&) = delete;

  PinRequestSender pin_requests;
  core::Locked<PairingSlot> pairing_slot;
  core::Locked<std::optional<PendingAdmission>> pending_admission;
  core::Locked<PairingRefusals> refused_pairings;
  std::shared_ptr<ServerNotices> notices;  // told when the waiting device changes
};

// Absent (and the request dropped) while another request waits.
std::optional<core::OneshotReceiver<std::uint8_t>> begin_pending_admission(AdmissionDesk& desk, std::string uniqueid,
                                                                           std::string device_name, std::string code,
                                                                           std::string from, std::uint64_t since);
// Takes the waiting request of this uniqueid and answers it; true when its waiter received it.
bool answer_pending_admission(AdmissionDesk& desk, std::string_view uniqueid, std::uint8_t answer);
void cancel_pending_admission(AdmissionDesk& desk, std::string_view uniqueid);
std::optional<PendingAdmissionView> pending_admission_snapshot(AdmissionDesk& desk);

// How many refused certificates and addresses are remembered; past it the oldest is forgotten.
constexpr std::size_t refused_pairings_kept = 64;
// How long the address of a refused attempt stays refused.
constexpr auto refused_address_cooldown = std::chrono::minutes(10);
// The person at the PC refuses the attempt the page showed waiting for a PIN: its request ends,
// its certificate is refused at once from then on and its address for the cool-down, without a
// PIN prompt or the pairing slot. False when that attempt no longer waits for a PIN.
bool refuse_waiting_pairing(AdmissionDesk& desk, std::uint64_t attempt);
// Every refusal by the person at the PC (a waiting PIN refused, or "no" to a confirmation code):
// the certificate is refused from then on and the address (when not empty) for the cool-down.
void remember_refused_pairing(AdmissionDesk& desk, const std::string& fingerprint, const std::string& peer);
// The slot holds that attempt waiting for its PIN.
bool waits_for_pin(AdmissionDesk& desk, std::uint64_t attempt);
// The certificate was refused, or the address (when not empty) within its cool-down.
bool is_pairing_refused(AdmissionDesk& desk, std::string_view cert_fingerprint, std::string_view peer);

}  // namespace larkspool::stream_host
