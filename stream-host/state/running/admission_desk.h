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
#include "stream-host/controls/host_controls.h"
#include "stream-host/state/pairing_slot.h"
#include "stream-host/state/running/pairing_ledger.h"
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
  // Without a ledger the desk keeps one of its own, for this start alone.
  AdmissionDesk(PinRequestSender pin_requests, std::shared_ptr<ServerNotices> notices,
                std::shared_ptr<PairingLedger> ledger = nullptr)
      : pin_requests(std::move(pin_requests)),
        ledger(ledger ? std::move(ledger) : std::make_shared<PairingLedger>()),
        notices(std::move(notices)) {}
  AdmissionDesk(const AdmissionDesk&) = delete;
  AdmissionDesk& operator=(const AdmissionDesk&) = delete;

  PinRequestSender pin_requests;
  core::Locked<PairingAttempts> pairing_attempts;
  core::Locked<std::vector<PendingAdmission>> pending_admissions;  // in the order they came
  // What the person refused, and the asks to be forgotten: the program's, across the host's starts.
  std::shared_ptr<PairingLedger> ledger;
  std::shared_ptr<ServerNotices> notices;  // told when the waiting device changes, and how attempts end
};

// Numbers the pairing attempts of the process; never 0 (none).
std::uint64_t next_attempt_number();

// Absent (and the request dropped) when one from the same address (an IPv6 one by its /64) waits,
// or one of the same attempt: a stranger holds at most one place per address and never takes one
// that is already held. How many wait together is the pairing queue's bound: each belongs to an
// attempt. `attempt` 0 takes a new number.
std::optional<core::OneshotReceiver<std::uint8_t>> begin_pending_admission(AdmissionDesk& desk, std::string uniqueid,
                                                                           std::string device_name, std::string code,
                                                                           std::string from, std::uint64_t since,
                                                                           std::string claims = {},
                                                                           std::uint64_t attempt = 0);
// Takes the waiting request of that attempt and answers it; true when its waiter received it.
bool answer_admission_attempt(AdmissionDesk& desk, std::uint64_t attempt, std::uint8_t answer);
// The attempt of the one request waiting under this uniqueid; none when none or several wait under
// it (a uniqueid is no secret: another client may send the same).
std::optional<std::uint64_t> admission_attempt_of(AdmissionDesk& desk, std::string_view uniqueid);
// Cancels the waiting request of that attempt alone (another client may send the same uniqueid).
void cancel_pending_admission_of(AdmissionDesk& desk, std::uint64_t attempt);
// The waiting requests, in the order they came.
std::vector<PendingAdmissionView> pending_admissions_snapshot(AdmissionDesk& desk);

// An attempt older than this gives its place up to a newcomer.
constexpr auto pairing_attempt_age_limit = std::chrono::seconds(120);
// A ready attempt whose client sent no step for this long has gone (its client hung up, or gave up
// on a PIN that did not match), unless it waits for the person's answer.
constexpr auto pairing_step_grace = std::chrono::seconds(15);

// The person at the PC refuses an attempt the page showed waiting for its PIN: its request ends
// and the ledger holds the refusal (pairing_ledger.h), so no PIN is asked for what it holds back.
// False when that attempt no longer waits for a PIN.
bool refuse_waiting_pairing(AdmissionDesk& desk, std::uint64_t attempt);
// The same for every attempt waiting for its PIN but `kept` (0: every one); how many were refused.
std::size_t refuse_waiting_pairings_except(AdmissionDesk& desk, std::uint64_t kept);
// Every refusal by the person at the PC (a waiting PIN refused, or "no" to a confirmation code),
// into the ledger.
void remember_refused_pairing(AdmissionDesk& desk, const std::string& fingerprint, const std::string& uniqueid,
                              const std::string& peer, PeerReach reach);
// That attempt waits for its PIN.
bool waits_for_pin(AdmissionDesk& desk, std::uint64_t attempt);
// The ledger holds this newcomer back (is_refused).
bool is_pairing_refused(AdmissionDesk& desk, std::string_view cert_fingerprint, std::string_view uniqueid,
                        std::string_view peer, PeerReach reach);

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
