// The admission desk's operations; each takes one of its locks for a short copy or change.
#include "stream-host/state/running/admission_desk.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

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

// A refused client's key: its uniqueid on its address group.
std::string refused_client_key(std::string_view uniqueid, std::string_view peer) {
  return fmt::format("{} {}", uniqueid, peer.empty() ? std::string() : address_group(peer));
}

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
        if (waiting.size() >= pending_admissions_max) return std::nullopt;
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

bool answer_pending_admission(AdmissionDesk& desk, std::string_view uniqueid, std::uint8_t answer) {
  auto attempt = admission_attempt_of(desk, uniqueid);
  return attempt && answer_admission_attempt(desk, *attempt, answer);
}

void cancel_pending_admission(AdmissionDesk& desk, std::string_view uniqueid) {
  // The requests are released outside the lock; their waiters then see the channel closed.
  auto taken = take_pending_admissions(desk,
                                       [&](const PendingAdmission& request) { return request.uniqueid == uniqueid; });
  if (!taken.empty()) tell_admission_changed(desk);
}

void cancel_pending_admission_of(AdmissionDesk& desk, std::uint64_t attempt) {
  if (attempt == 0) return;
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
  remember_refused_pairing(desk, refused->cert_fingerprint, refused->uniqueid, refused->peer);
  return true;
}

void remember_refused_pairing(AdmissionDesk& desk, const std::string& fingerprint, const std::string& uniqueid,
                              const std::string& peer) {
  auto now = std::chrono::steady_clock::now();
  auto client = refused_client_key(uniqueid, peer);
  desk.refused_pairings.with([&](PairingRefusals& refused) {
    std::erase(refused.fingerprints, fingerprint);
    refused.fingerprints.push_back(fingerprint);
    if (refused.fingerprints.size() > refused_pairings_kept) refused.fingerprints.erase(refused.fingerprints.begin());
    std::erase_if(refused.clients, [&](const auto& entry) {
      return entry.first == client || now - entry.second >= refused_client_window;
    });
    refused.clients.emplace_back(client, now);
    if (refused.clients.size() > refused_pairings_kept) refused.clients.erase(refused.clients.begin());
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

bool is_pairing_refused(AdmissionDesk& desk, std::string_view cert_fingerprint, std::string_view uniqueid,
                        std::string_view peer) {
  auto now = std::chrono::steady_clock::now();
  auto client = refused_client_key(uniqueid, peer);
  return desk.refused_pairings
      .with([&](PairingRefusals& refused) {
        std::erase_if(refused.clients, [&](const auto& entry) { return now - entry.second >= refused_client_window; });
        if (std::ranges::find(refused.fingerprints, cert_fingerprint) != refused.fingerprints.end()) return true;
        return std::ranges::any_of(refused.clients, [&](const auto& entry) { return entry.first == client; });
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
