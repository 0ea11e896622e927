// Who may pair: the PIN requests on their way to the page, the pairing attempts that wait
// together, the devices waiting for a yes or no to their confirmation codes, and what the person
// at the PC refused. The pairing service works it; the page answers through the host's controls.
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
  // The name of the paired device whose device key it sent (empty when none): what it claims to
  // be, shown to the person, never taken as proof.
  std::string claims;
};

using PinRequestSender = core::MpscSender<PinRequest>;

// What the person at the PC refused: certificates for good, and for a while each refused client
// by its uniqueid on its address (an IPv6 one by its /64). A refusal never reaches a client that
// merely shares the address (behind one NAT, or relayed through the rendezvous server): its
// certificate and uniqueid are its own. A stranger who makes a new certificate and uniqueid for
// each request holds at most one waiting place per address at a time.
struct PairingRefusals {
  std::vector<std::string> fingerprints;  // newest last
  // "uniqueid address-group", refused at; newest last.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> clients;
};

// A device waiting to be let in, under the number of its pairing attempt.
struct PendingAdmission {
  std::string uniqueid;
  std::string device_name;
  std::string code;  // the six-digit confirmation code
  std::string from;  // peer IP, empty when none
  std::uint64_t since = 0;
  core::OneshotSender<std::uint8_t> reply;
  // The name of the paired device whose device key it sent: what it claims to be, no proof.
  std::string claims;
  std::uint64_t attempt = 0;
};

// No operation holds two of its locks, and none is held across a wait.
struct AdmissionDesk {
  AdmissionDesk(PinRequestSender pin_requests, std::shared_ptr<ServerNotices> notices)
      : pin_requests(std::move(pin_requests)), notices(std::move(notices)) {}
  AdmissionDesk(const AdmissionDesk&) = delete;
  AdmissionDesk& operator=(const AdmissionDesk&) = delete;

  PinRequestSender pin_requests;
  core::Locked<PairingAttempts> pairing_attempts;
  core::Locked<std::vector<PendingAdmission>> pending_admissions;  // in the order they came
  core::Locked<PairingRefusals> refused_pairings;
  std::shared_ptr<ServerNotices> notices;  // told when the waiting device changes, and how attempts end
};

// Numbers the pairing attempts of the process; never 0 (none).
std::uint64_t next_attempt_number();

// How many devices wait to be let in together.
constexpr std::size_t pending_admissions_max = 8;
// Absent (and the request dropped) when `pending_admissions_max` wait, or one from the same
// address (an IPv6 one by its /64) waits: a stranger holds at most one place per address and
// never takes one that is already held. `attempt` 0 takes a new number.
std::optional<core::OneshotReceiver<std::uint8_t>> begin_pending_admission(AdmissionDesk& desk, std::string uniqueid,
                                                                           std::string device_name, std::string code,
                                                                           std::string from, std::uint64_t since,
                                                                           std::string claims = {},
                                                                           std::uint64_t attempt = 0);
// Takes the waiting request of that attempt and answers it; true when its waiter received it.
bool answer_admission_attempt(AdmissionDesk& desk, std::uint64_t attempt, std::uint8_t answer);
// The same for the one request waiting under this uniqueid; false when none or several wait under
// it (a uniqueid is no secret: another client may send the same).
bool answer_pending_admission(AdmissionDesk& desk, std::string_view uniqueid, std::uint8_t answer);
// The attempt of the one request waiting under this uniqueid; none when none or several.
std::optional<std::uint64_t> admission_attempt_of(AdmissionDesk& desk, std::string_view uniqueid);
// Cancels every request waiting under this uniqueid.
void cancel_pending_admission(AdmissionDesk& desk, std::string_view uniqueid);
// Cancels the waiting request of that attempt alone (another client may send the same uniqueid).
void cancel_pending_admission_of(AdmissionDesk& desk, std::uint64_t attempt);
// The waiting requests, in the order they came.
std::vector<PendingAdmissionView> pending_admissions_snapshot(AdmissionDesk& desk);

// How many attempts wait together; a newcomer past it is answered busy.
constexpr std::size_t pairing_attempts_max = 8;
// An attempt older than this gives its place up to a newcomer.
constexpr auto pairing_attempt_age_limit = std::chrono::seconds(120);
// A ready attempt whose client sent no step for this long has gone (its client hung up, or gave up
// on a PIN that did not match), unless it waits for the person's answer.
constexpr auto pairing_step_grace = std::chrono::seconds(15);
// How many refused certificates and refused clients are remembered; past it the oldest goes.
constexpr std::size_t refused_pairings_kept = 256;
// How long a refused client's uniqueid stays refused on its address. Not for good: a uniqueid is
// no secret, and standard clients may all send the same one.
constexpr auto refused_client_window = std::chrono::minutes(10);

// The person at the PC refuses an attempt the page showed waiting for its PIN: its request ends
// and its certificate is refused from then on, without a PIN prompt or a place among the
// attempts. False when that attempt no longer waits for a PIN.
bool refuse_waiting_pairing(AdmissionDesk& desk, std::uint64_t attempt);
// Every refusal by the person at the PC (a waiting PIN refused, or "no" to a confirmation code):
// the certificate is refused from then on, and the uniqueid on that address for the window.
void remember_refused_pairing(AdmissionDesk& desk, const std::string& fingerprint, const std::string& uniqueid,
                              const std::string& peer);
// That attempt waits for its PIN.
bool waits_for_pin(AdmissionDesk& desk, std::uint64_t attempt);
// The certificate was refused, or this uniqueid on this address (its /64) within the window.
bool is_pairing_refused(AdmissionDesk& desk, std::string_view cert_fingerprint, std::string_view uniqueid,
                        std::string_view peer);

// Takes out the attempts that have gone by `now` (past the age limit, or ready with no step within
// the grace); the caller settles them outside the lock.
std::vector<PairingAttempt> take_gone_attempts(PairingAttempts& attempts, std::chrono::steady_clock::time_point now);
// Tells how each gone attempt ended: one whose typed PIN was answered with a step and then nothing
// more, most likely because the PIN did not match, is reported so; any admission request of one
// is cancelled.
void settle_gone_attempts(AdmissionDesk& desk, std::vector<PairingAttempt> gone);
// Both of the above under the lock; true while attempts remain.
bool sweep_pairing_attempts(AdmissionDesk& desk, std::chrono::steady_clock::time_point now);

// How the attempt ended, for the log and the page.
void report_pairing_end(AdmissionDesk& desk, const PairingAttempt& attempt, bool paired);

}  // namespace larkspool::stream_host
