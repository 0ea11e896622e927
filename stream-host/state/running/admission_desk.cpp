// The admission desk's operations; each takes one of its locks for a short copy or change.
#include "stream-host/state/running/admission_desk.h"

#include <algorithm>
#include <atomic>

#include "stream-host/state/private_address.h"

namespace larkspool::stream_host {

namespace {

void tell_admission_changed(AdmissionDesk& desk) {
  if (desk.notices) send_server_event(*desk.notices, ServerEvent{ServerEvent::AdmissionChanged{}});
}

// Takes out the waiting requests that `which` picks; released by the caller outside the lock.
template <class Pick>
std::vector<PendingAdmission> take_pending_admissions(AdmissionDesk& desk, Pick which) {
  std::vector<PendingAdmission> taken;
  desk.pending_admissions.with([&](std::vector<PendingAdmission>& waiting) {
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (!which(*it)) {
        ++it;
        continue;
      }
      taken.push_back(std::move(*it));
      it = waiting.erase(it);
    }
  });
  return taken;
}

std::atomic<std::uint64_t> attempt_serial{0};

}  // namespace

std::uint64_t next_attempt_number() { return ++attempt_serial; }

std::optional<core::OneshotReceiver<std::uint8_t>> begin_pending_admission(AdmissionDesk& desk, std::string uniqueid,
                                                                           std::string device_name, std::string code,
                                                                           std::string from, std::uint64_t since,
                                                                           std::string claims, std::uint64_t attempt) {
  if (attempt == 0) attempt = next_attempt_number();
  auto group = address_group(from);
  auto begun = desk.pending_admissions.with(
      [&](std::vector<PendingAdmission>& waiting) -> std::optional<core::OneshotReceiver<std::uint8_t>> {
        bool address_held = std::ranges::any_of(waiting, [&](const PendingAdmission& request) {
          return address_group(request.from) == group || request.attempt == attempt;
        });
        if (address_held) return std::nullopt;
        auto [sender, receiver] = core::oneshot_channel<std::uint8_t>();
        waiting.push_back(PendingAdmission{std::move(uniqueid), std::move(device_name), std::move(code),
                                           std::move(from), since, std::move(sender), std::move(claims), attempt});
        return std::move(receiver);
      });
  if (!begun || !*begun) return std::nullopt;
  tell_admission_changed(desk);
  return std::move(*begun);
}

bool answer_admission_attempt(AdmissionDesk& desk, std::uint64_t attempt, std::uint8_t answer) {
  // Taken out before the answer goes out: a second answer finds nothing.
  auto taken = take_pending_admissions(
      desk, [&](const PendingAdmission& request) { return attempt != 0 && request.attempt == attempt; });
  if (taken.empty()) return false;
  tell_admission_changed(desk);
  return taken.front().reply.send(answer);
}

std::optional<std::uint64_t> admission_attempt_of(AdmissionDesk& desk, std::string_view uniqueid) {
  auto found = desk.pending_admissions.with(
      [&](std::vector<PendingAdmission>& waiting) -> std::optional<std::uint64_t> {
        auto same = [&](const PendingAdmission& request) { return request.uniqueid == uniqueid; };
        if (std::ranges::count_if(waiting, same) != 1) return std::nullopt;
        return std::ranges::find_if(waiting, same)->attempt;
      });
  return found ? *found : std::nullopt;
}

void cancel_pending_admission_of(AdmissionDesk& desk, std::uint64_t attempt) {
  if (attempt == 0) return;
  // The requests are released outside the lock; their waiters then see the channel closed.
  auto taken = take_pending_admissions(desk,
                                       [&](const PendingAdmission& request) { return request.attempt == attempt; });
  if (!taken.empty()) tell_admission_changed(desk);
}

std::vector<PendingAdmissionView> pending_admissions_snapshot(AdmissionDesk& desk) {
  auto views = desk.pending_admissions.with([](std::vector<PendingAdmission>& waiting) {
    std::vector<PendingAdmissionView> views;
    for (const auto& r : waiting)
      views.push_back(PendingAdmissionView{r.uniqueid, r.device_name, r.code, r.from, r.since, r.claims, r.attempt});
    return views;
  });
  return views ? std::move(*views) : std::vector<PendingAdmissionView>{};
}

namespace {

// Refuses the attempts waiting for their PINs that `which` picks: each refusal goes into the ledger
// first, then the attempt is taken out, so a newcomer that finds the place free finds the refusal
// too (getservercert looks again once placed). Their waiters wake outside the lock and find
// themselves refused.
template <class Pick>
std::size_t refuse_waiting(AdmissionDesk& desk, Pick which) {
  struct Refused {
    std::uint64_t number;
    std::string fingerprint, uniqueid, peer;
    PeerReach reach;
  };
  std::vector<Refused> picked;
  desk.pairing_attempts.with([&](PairingAttempts& attempts) {
    for (const auto& a : attempts.attempts) {
      if (std::holds_alternative<PairingAttempt::Waiting>(a.stage) && which(a))
        picked.push_back({a.number, a.cert_fingerprint, a.uniqueid, a.peer, a.reach});
    }
  });
  if (picked.empty()) return 0;
  auto now = std::chrono::steady_clock::now();
  desk.ledger->refusals.with([&](PairingRefusals& refusals) {
    for (const auto& r : picked) remember_refusal(refusals, r.fingerprint, r.uniqueid, r.peer, r.reach, now);
  });
  std::vector<PairingAttempt> refused;
  desk.pairing_attempts.with([&](PairingAttempts& attempts) {
    std::erase_if(attempts.attempts, [&](PairingAttempt& a) {
      bool named = std::ranges::any_of(picked, [&](const Refused& r) { return r.number == a.number; });
      // One whose PIN came meanwhile goes on: the person typed it.
      if (!named || !std::holds_alternative<PairingAttempt::Waiting>(a.stage)) return false;
      refused.push_back(std::move(a));
      return true;
    });
  });
  return refused.size();
}

}  // namespace

bool refuse_waiting_pairing(AdmissionDesk& desk, std::uint64_t attempt) {
  return refuse_waiting(desk, [&](const PairingAttempt& a) { return a.number == attempt; }) > 0;
}

std::size_t refuse_waiting_pairings_except(AdmissionDesk& desk, std::uint64_t kept) {
  return refuse_waiting(desk, [&](const PairingAttempt& a) { return a.typed_pin && a.number != kept; });
}

void remember_refused_pairing(AdmissionDesk& desk, const std::string& fingerprint, const std::string& uniqueid,
                              const std::string& peer, PeerReach reach) {
  auto now = std::chrono::steady_clock::now();
  desk.ledger->refusals.with(
      [&](PairingRefusals& refusals) { remember_refusal(refusals, fingerprint, uniqueid, peer, reach, now); });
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

bool is_pairing_refused(AdmissionDesk& desk, std::string_view cert_fingerprint, std::string_view uniqueid,
                        std::string_view peer, PeerReach reach) {
  auto now = std::chrono::steady_clock::now();
  return desk.ledger->refusals
      .with(
          [&](PairingRefusals& refusals) { return is_refused(refusals, cert_fingerprint, uniqueid, peer, reach, now); })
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
