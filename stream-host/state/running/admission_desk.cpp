// The admission desk's operations; each takes one of its locks for a short copy or change.
#include "stream-host/state/running/admission_desk.h"

#include <algorithm>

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
                                                                           std::string from, std::uint64_t since) {
  auto begun = desk.pending_admission.with(
      [&](std::optional<PendingAdmission>& slot) -> std::optional<core::OneshotReceiver<std::uint8_t>> {
        if (slot) return std::nullopt;
        auto [sender, receiver] = core::oneshot_channel<std::uint8_t>();
        slot = PendingAdmission{std::move(uniqueid), std::move(device_name), std::move(code), std::move(from), since,
                                std::move(sender)};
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

std::optional<PendingAdmissionView> pending_admission_snapshot(AdmissionDesk& desk) {
  auto view = desk.pending_admission.with(
      [](std::optional<PendingAdmission>& slot) -> std::optional<PendingAdmissionView> {
        if (!slot) return std::nullopt;
        return PendingAdmissionView{slot->uniqueid, slot->device_name, slot->code, slot->from, slot->since};
      });
  return view ? *view : std::nullopt;
}

bool refuse_waiting_pairing(AdmissionDesk& desk, std::uint64_t attempt) {
  std::string fingerprint;
  std::string peer;
  PairingSlot dropped;  // released outside the lock: its waiter wakes and finds itself refused
  desk.pairing_slot.with([&](PairingSlot& slot) {
    auto* reserved = std::get_if<PairingSlot::Reserved>(&slot.state);
    if (reserved == nullptr || reserved->attempt != attempt) return;
    fingerprint = reserved->cert_fingerprint;
    peer = reserved->peer;
    dropped = std::exchange(slot, PairingSlot{});
  });
  if (fingerprint.empty()) return false;
  remember_refused_pairing(desk, fingerprint, peer);
  return true;
}

void remember_refused_pairing(AdmissionDesk& desk, const std::string& fingerprint, const std::string& peer) {
  auto until = std::chrono::steady_clock::now() + refused_address_cooldown;
  desk.refused_pairings.with([&](PairingRefusals& refused) {
    std::erase(refused.fingerprints, fingerprint);
    refused.fingerprints.push_back(fingerprint);
    if (refused.fingerprints.size() > refused_pairings_kept) refused.fingerprints.erase(refused.fingerprints.begin());
    if (peer.empty()) return;
    std::erase_if(refused.addresses, [&](const auto& entry) { return entry.first == peer; });
    refused.addresses.emplace_back(peer, until);
    if (refused.addresses.size() > refused_pairings_kept) refused.addresses.erase(refused.addresses.begin());
  });
}

bool waits_for_pin(AdmissionDesk& desk, std::uint64_t attempt) {
  return desk.pairing_slot
      .with([&](PairingSlot& slot) {
        auto* reserved = std::get_if<PairingSlot::Reserved>(&slot.state);
        return reserved != nullptr && reserved->attempt == attempt;
      })
      .value_or(false);
}

bool is_pairing_refused(AdmissionDesk& desk, std::string_view cert_fingerprint, std::string_view peer) {
  auto now = std::chrono::steady_clock::now();
  return desk.refused_pairings
      .with([&](PairingRefusals& refused) {
        std::erase_if(refused.addresses, [&](const auto& entry) { return entry.second <= now; });
        if (std::ranges::find(refused.fingerprints, cert_fingerprint) != refused.fingerprints.end()) return true;
        return !peer.empty() &&
               std::ranges::any_of(refused.addresses, [&](const auto& entry) { return entry.first == peer; });
      })
      .value_or(false);
}

}  // namespace larkspool::stream_host
