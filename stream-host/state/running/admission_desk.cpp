// The admission desk's operations; each takes one of its locks for a short copy or change.
#include "stream-host/state/running/admission_desk.h"

#include <algorithm>

#include "stream-host/state/private_address.h"

namespace larkspool::stream_host {

namespace {

void tell_admission_changed(AdmissionDesk& desk) {
  if (desk.notices) send_server_event(*desk.notices, ServerEvent{ServerEvent::AdmissionChanged{}});
}

// The pending request of that client, taken out of its slot; none when another one waits.
std::optional<PendingAdmission> take_pending_admission(AdmissionDesk& desk, std::string_view uniqueid) {
  auto taken = desk.pending_admission.with(
      [&](std::optional<PendingAdmission>& slot) -> std::optional<PendingAdmission> {
        if (!slot || slot->uniqueid != uniqueid) return std::nullopt;
        auto request = std::move(slot);
        slot.reset();
        return request;
      });
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

}  // namespace

std::optional<core::OneshotReceiver<std::uint8_t>> begin_pending_admission(AdmissionDesk& desk, std::string uniqueid,
                                                                           std::string device_name, std::string code,
                                                                           std::string from, std::uint64_t since,
                                                                           std::string claims, std::uint64_t attempt) {
  auto begun = desk.pending_admission.with(
      [&](std::optional<PendingAdmission>& slot) -> std::optional<core::OneshotReceiver<std::uint8_t>> {
        if (slot) return std::nullopt;
        auto [sender, receiver] = core::oneshot_channel<std::uint8_t>();
        slot = PendingAdmission{std::move(uniqueid), std::move(device_name), std::move(code), std::move(from), since,
                                std::move(sender),   std::move(claims),      attempt};
        return std::move(receiver);
      });
  if (!begun || !*begun) return std::nullopt;
  tell_admission_changed(desk);
  return std::move(*begun);
}

bool answer_pending_admission(AdmissionDesk& desk, std::string_view uniqueid, std::uint8_t answer) {
  // Emptied before the answer goes out: a second answer finds nothing.
  auto taken = take_pending_admission(desk, uniqueid);
  if (!taken) return false;
  tell_admission_changed(desk);
  return taken->reply.send(answer);
}

void cancel_pending_admission(AdmissionDesk& desk, std::string_view uniqueid) {
  // The request is released outside the lock; its waiter then sees the channel closed.
  auto taken = take_pending_admission(desk, uniqueid);
  if (taken) tell_admission_changed(desk);
}

void cancel_pending_admission_of(AdmissionDesk& desk, std::uint64_t attempt) {
  if (attempt == 0) return;
  auto taken = desk.pending_admission.with(
      [&](std::optional<PendingAdmission>& slot) -> std::optional<PendingAdmission> {
        if (!slot || slot->attempt != attempt) return std::nullopt;
        return std::exchange(slot, std::nullopt);
      });
  if (taken && *taken) tell_admission_changed(desk);
}

std::optional<PendingAdmissionView> pending_admission_snapshot(AdmissionDesk& desk) {
  auto view = desk.pending_admission.with(
      [](std::optional<PendingAdmission>& slot) -> std::optional<PendingAdmissionView> {
        if (!slot) return std::nullopt;
        return PendingAdmissionView{slot->uniqueid, slot->device_name, slot->code, slot->from, slot->since,
                                    slot->claims};
      });
  return view ? *view : std::nullopt;
}

bool refuse_waiting_pairing(AdmissionDesk& desk, std::uint64_t attempt) {
  std::optional<PairingAttempt> refused;  // released outside the lock: its waiter wakes and finds itself refused
  desk.pairing_attempts.with([&](PairingAttempts& attempts) {
    auto found = std::ranges::find_if(attempts.attempts, [&](const PairingAttempt& a) {
      return a.number == attempt && std::holds_alternative<PairingAttempt::Waiting>(a.stage);
    });
    if (found == attempts.attempts.end()) return;
    refused = std::move(*found);
    attempts.attempts.erase(found);
  });
  if (!refused) return false;
  remember_refused_pairing(desk, refused->cert_fingerprint, refused->peer);
  return true;
}

void remember_refused_pairing(AdmissionDesk& desk, const std::string& fingerprint, const std::string& peer) {
  auto now = std::chrono::steady_clock::now();
  desk.refused_pairings.with([&](PairingRefusals& refused) {
    std::erase(refused.fingerprints, fingerprint);
    refused.fingerprints.push_back(fingerprint);
    if (refused.fingerprints.size() > refused_pairings_kept) refused.fingerprints.erase(refused.fingerprints.begin());
    if (peer.empty()) return;
    std::erase_if(refused.addresses, [&](const auto& entry) { return now - entry.second >= refused_address_window; });
    refused.addresses.emplace_back(address_group(peer), now);
    if (refused.addresses.size() > refused_pairings_kept) refused.addresses.erase(refused.addresses.begin());
  });
}

bool waits_for_pin(AdmissionDesk& desk, std::uint64_t attempt) {
  return desk.pairing_attempts
      .with([&](PairingAttempts& attempts) {
        return std::ranges::any_of(attempts.attempts, [&](const PairingAttempt& a) {
          return a.number == attempt && a.typed_pin && std::holds_alternative<PairingAttempt::Waiting>(a.stage);
        });
      })
      .value_or(false);
}

bool is_pairing_refused(AdmissionDesk& desk, std::string_view cert_fingerprint, std::string_view peer) {
  auto now = std::chrono::steady_clock::now();
  auto group = peer.empty() ? std::string() : address_group(peer);
  return desk.refused_pairings
      .with([&](PairingRefusals& refused) {
        std::erase_if(refused.addresses, [&](const auto& entry) { return now - entry.second >= refused_address_window; });
        if (std::ranges::find(refused.fingerprints, cert_fingerprint) != refused.fingerprints.end()) return true;
        if (group.empty()) return false;
        auto times = std::ranges::count_if(refused.addresses, [&](const auto& entry) { return entry.first == group; });
        return static_cast<std::size_t>(times) >= refusals_before_address_refused;
      })
      .value_or(false);
}

std::vector<PairingAttempt> take_gone_attempts(PairingAttempts& attempts, std::chrono::steady_clock::time_point now) {
  std::vector<PairingAttempt> gone;
  std::erase_if(attempts.attempts, [&](PairingAttempt& a) {
    bool old = now - a.started >= pairing_attempt_age_limit;
    auto* ready = std::get_if<PairingAttempt::Ready>(&a.stage);
    bool silent = ready != nullptr && !ready->awaiting_admission && now - a.last_step >= pairing_step_grace;
    if (!old && !silent) return false;
    gone.push_back(std::move(a));
    return true;
  });
  return gone;
}

void settle_gone_attempts(AdmissionDesk& desk, std::vector<PairingAttempt> gone) {
  for (const auto& attempt : gone) {
    cancel_pending_admission_of(desk, attempt.number);
    // A standard client checks the host's answer to its second step against its PIN and stops
    // there when they differ: its PIN and the one typed did not match.
    auto* ready = std::get_if<PairingAttempt::Ready>(&attempt.stage);
    if (attempt.typed_pin && ready != nullptr && ready->session.phase >= 1) report_pairing_end(desk, attempt, false);
  }
}

bool sweep_pairing_attempts(AdmissionDesk& desk, std::chrono::steady_clock::time_point now) {
  std::vector<PairingAttempt> gone;
  bool remain = desk.pairing_attempts
                    .with([&](PairingAttempts& attempts) {
                      gone = take_gone_attempts(attempts, now);
                      return !attempts.attempts.empty();
                    })
                    .value_or(false);
  settle_gone_attempts(desk, std::move(gone));
  return remain;
}

void report_pairing_end(AdmissionDesk& desk, const PairingAttempt& attempt, bool paired) {
  if (!desk.notices) return;
  send_server_event(*desk.notices, ServerEvent{ServerEvent::PairingEnded{attempt.number, attempt.device_name,
                                                                         attempt.peer, paired, attempt.typed_pin}});
}

}  // namespace larkspool::stream_host
