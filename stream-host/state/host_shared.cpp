// Operations on the shared host context; each takes one slot lock for a short copy or change.
#include "stream-host/state/host_shared.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text/hex.h"
#include "core/text/json_writer.h"

namespace larkspool::stream_host {

// Carries out the operations on a running host's shared state: pairing, refusals, admission,
// relayed peers, session figures and events. Each slot is reached through its own lock, and a
// poisoned lock yields an empty result that the function turns into its plain negative or empty
// answer. What is needed afterwards is copied or moved out first, so events, replies and other
// slots are touched once the lock is free. A refused pairing passes from refuse_waiting_pairing to
// remember_refused_pairing, where is_pairing_refused finds it. An admission starts in
// begin_pending_admission and leaves its slot through take_pending_admission, whether answered or
// cancelled.
HostShared::HostShared(HostIdentity identity, HostConfig config, PinRequestSender pin_requests,
                       SessionCommandSender session_commands, PairedClients paired, AppStore apps)
    : identity(std::move(identity)),
      config(std::move(config)),
      pin_requests(std::move(pin_requests)),
      session_commands(std::move(session_commands)),
      paired(std::move(paired)),
      apps(std::move(apps)) {}

core::Result<void> save_paired_clients(HostShared& host) {
  // The file is written while the lock is held, so no other change can slip in between reading the
  // list and saving it.
  auto written = host.paired.with(
      [&](PairedClients& clients) { return write_paired_json(clients, host.config.paired_path); });
  // Two failures are told apart: the outer result is empty for a poisoned lock, the inner one
  // carries the outcome of the write.
  if (!written) return core::fail(core::Errc::unavailable, "paired-client lock poisoned");
  return *written;
}

// The callback runs with the paired lock held, so it must not reach for this or another slot of
// the host.
core::Result<bool> change_paired_clients(HostShared& host, const std::function<bool(PairedClients&)>& change) {
  auto changed = host.paired.with([&](PairedClients& clients) -> core::Result<bool> {
    // Copied before the callback runs, because it edits the list in place and a failed write has
    // to bring the old list back.
    PairedClients before = clients;
    // False skips both the write and the undo, so a callback that returns false must have left the
    // list as it was.
    if (!change(clients)) return false;
    if (auto written = write_paired_json(clients, host.config.paired_path); !written) {
      clients = std::move(before);
      return std::unexpected(std::move(written.error()));
    }
    return true;
  });
  if (!changed) return core::fail(core::Errc::unavailable, "paired-client lock poisoned");
  return std::move(*changed);
}

bool is_unique_id_paired(HostShared& host, std::string_view uniqueid) {
  return host.paired
      .with([&](PairedClients& clients) {
        for (const auto& [key, client] : clients.by_unique_id) {
          // Compares the id that paired_uniqueid gives for the entry, not the bare key, which is
          // why this walks the map instead of looking the id up.
          if (paired_uniqueid(key, client) == uniqueid) return true;
        }
        return false;
      })
      .value_or(false);
}

bool is_certificate_paired(HostShared& host, std::span<const std::uint8_t> cert_der) {
  // Converted before the lock is taken, so the lock covers only the comparisons. If it is
  // poisoned, the certificate counts as not paired.
  auto hex = core::hex_upper(cert_der);
  return host.paired
      .with([&](PairedClients& clients) {
        for (const auto& [uniqueid, client] : clients.by_unique_id) {
          if (client.cert_der_hex == hex) return true;
        }
        return false;
      })
      .value_or(false);
}

std::vector<std::pair<std::string, std::string>> paired_clients_snapshot(HostShared& host) {
  return host.paired
      .with([](PairedClients& clients) {
        std::vector<std::pair<std::string, std::string>> list;
        // Copies the texts, so the caller's list stays valid when the paired clients change later.
        for (const auto& [uniqueid, client] : clients.by_unique_id) list.emplace_back(uniqueid, client.device_name);
        return list;
      })
      .value_or(std::vector<std::pair<std::string, std::string>>{});
}

bool refuse_waiting_pairing(HostShared& host, std::uint64_t attempt) {
  std::string fingerprint;
  std::string peer;
  PairingSlot dropped;  // released outside the lock: its waiter wakes and finds itself refused
  host.pairing_slot.with([&](PairingSlot& slot) {
    auto* reserved = std::get_if<PairingSlot::Reserved>(&slot.state);
    // The number ties the refusal to the attempt that was shown: refusing attempt 4 while the slot
    // already holds attempt 5 changes nothing.
    if (reserved == nullptr || reserved->attempt != attempt) return;
    fingerprint = reserved->cert_fingerprint;
    peer = reserved->peer;
    // Must follow the two copies above, since reserved points into the slot that is emptied here.
    dropped = std::exchange(slot, PairingSlot{});
  });
  // Still empty when the attempt did not match or the lock was poisoned, so nothing is remembered.
  if (fingerprint.empty()) return false;
  // Called after the pairing slot is unlocked, because it takes the lock of the refusals.
  remember_refused_pairing(host, fingerprint, peer);
  return true;
}

void remember_refused_pairing(HostShared& host, const std::string& fingerprint, const std::string& peer) {
  // The steady clock keeps the cool-down right when the PC's wall clock is changed.
  auto until = std::chrono::steady_clock::now() + refused_address_cooldown;
  host.refused_pairings.with([&](PairingRefusals& refused) {
    // Removing the old entry first keeps the list free of duplicates and makes a repeated refusal
    // the newest, so it is forgotten last.
    std::erase(refused.fingerprints, fingerprint);
    refused.fingerprints.push_back(fingerprint);
    // One call adds at most one entry, so dropping the front once is enough: 65 go back to 64.
    if (refused.fingerprints.size() > refused_pairings_kept) refused.fingerprints.erase(refused.fingerprints.begin());
    if (peer.empty()) return;
    // A new refusal replaces the old time limit: refused at minute 0 and again at minute 4, the
    // address stays refused until minute 14.
    std::erase_if(refused.addresses, [&](const auto& entry) { return entry.first == peer; });
    refused.addresses.emplace_back(peer, until);
    if (refused.addresses.size() > refused_pairings_kept) refused.addresses.erase(refused.addresses.begin());
  });
}

bool waits_for_pin(HostShared& host, std::uint64_t attempt) {
  return host.pairing_slot
      .with([&](PairingSlot& slot) {
        auto* reserved = std::get_if<PairingSlot::Reserved>(&slot.state);
        // The answer holds only for this moment, so refuse_waiting_pairing checks the attempt
        // again under its own lock.
        return reserved != nullptr && reserved->attempt == attempt;
      })
      .value_or(false);
}

bool is_pairing_refused(HostShared& host, std::string_view cert_fingerprint, std::string_view peer) {
  auto now = std::chrono::steady_clock::now();
  return host.refused_pairings
      .with([&](PairingRefusals& refused) {
        // Expired addresses are cleared at each check instead of by a timer, so the search below
        // needs no look at the time. Certificates carry no time limit and leave only when newer
        // ones push them out.
        std::erase_if(refused.addresses, [&](const auto& entry) { return entry.second <= now; });
        if (std::ranges::find(refused.fingerprints, cert_fingerprint) != refused.fingerprints.end()) return true;
        // An attempt without an address is judged by its certificate alone.
        return !peer.empty() &&
               std::ranges::any_of(refused.addresses, [&](const auto& entry) { return entry.first == peer; });
      })
      .value_or(false);
}

bool set_public_address(HostShared& host, std::string text) {
  bool changed = host.public_address_text
                     .with([&](std::string& stored) {
                       // Comparing and storing under one lock means that two callers bringing the
                       // same new text cause a single event.
                       if (stored == text) return false;
                       // Copied, not moved, because the event below still needs the text.
                       stored = text;
                       return true;
                     })
                     .value_or(false);
  if (changed) send_server_event(host, ServerEvent{ServerEvent::PublicAddressChanged{std::move(text)}});
  return changed;
}

std::string public_address(HostShared& host) { return host.public_address_text.get().value_or(std::string{}); }

void relay_map_insert(HostShared& host, std::uint16_t local_port, asio::ip::address remote) {
  // A local port can be used again by a later connection, so a new remote address replaces one
  // left from before.
  host.relay_map.with([&](auto& map) { map.insert_or_assign(local_port, remote); });
}

void relay_map_remove(HostShared& host, std::uint16_t local_port) {
  host.relay_map.with([&](auto& map) { map.erase(local_port); });
}

ResolvedPeer resolve_peer(HostShared& host, std::optional<asio::ip::tcp::endpoint> peer) {
  // Only loopback peers are looked up: a device on the network may happen to use a source port
  // that is also in the map, and must keep its own address.
  if (!peer || !peer->address().is_loopback()) return ResolvedPeer{peer, false};
  auto remote = host.relay_map.with([&](auto& map) -> std::optional<asio::ip::address> {
    auto found = map.find(peer->port());
    if (found == map.end()) return std::nullopt;
    return found->second;
  });
  // Covers a poisoned lock and a port nobody registered. A program on the PC itself that connects
  // over loopback therefore keeps its loopback address.
  if (!remote || !*remote) return ResolvedPeer{peer, false};
  // The loopback connection's port, not the remote's: that is the key the relay registered.
  return ResolvedPeer{asio::ip::tcp::endpoint(**remote, peer->port()), true};
}

std::optional<asio::ip::tcp::endpoint> resolve_relayed_peer(HostShared& host,
                                                            std::optional<asio::ip::tcp::endpoint> peer) {
  // The relayed mark is dropped here, so a caller that judges whether a peer belongs to the home
  // network needs resolve_peer.
  return resolve_peer(host, peer).endpoint;
}

void set_session_audio_handle(HostShared& host, std::shared_ptr<AudioShared> audio, std::uint32_t channels) {
  // The two slots are locked one after the other, never together, so the handle and its channel
  // count do not change in a single step.
  host.session_audio.with([&](std::shared_ptr<AudioShared>& stored) { stored = std::move(audio); });
  host.session_record.with([&](SessionRecord& record) { record.audio_channels = channels; });
}

SessionRecord session_record_snapshot(HostShared& host) { return host.session_record.get().value_or(SessionRecord{}); }

void send_server_event(HostShared& host, ServerEvent event) {
  // Takes a copy of the sender, so the event is sent with the slot already unlocked. The next line
  // checks twice: for a poisoned lock and for a slot without a sender.
  auto sender = host.server_events.get();
  if (sender && *sender) (*sender)->send(std::move(event));
}

std::optional<AppEntry> app_by_id(HostShared& host, std::uint32_t id) {
  auto found = host.apps.with([&](AppStore& store) -> std::optional<AppEntry> {
    // The desktop entry is kept apart from the list, so its id is settled before the search and a
    // list entry with the same id is never reached.
    if (id == desktop_app_id) return store.desktop;
    for (const auto& entry : store.list) {
      if (entry.id == id) return entry;
    }
    return std::nullopt;
  });
  // Folds a poisoned lock and an unknown id into the same empty answer.
  return found ? *found : std::nullopt;
}

std::optional<core::OneshotReceiver<std::uint8_t>> begin_pending_admission(HostShared& host, std::string uniqueid,
                                                                           std::string device_name, std::string code,
                                                                           std::string from, std::uint64_t since) {
  auto begun = host.pending_admission.with(
      [&](std::optional<PendingAdmission>& slot) -> std::optional<core::OneshotReceiver<std::uint8_t>> {
        // Whoever came first keeps the slot. Testing and filling it under one lock keeps two
        // devices from both being admitted to it.
        if (slot) return std::nullopt;
        auto [sender, receiver] = core::oneshot_channel<std::uint8_t>();
        slot = PendingAdmission{std::move(uniqueid), std::move(device_name), std::move(code), std::move(from), since,
                                std::move(sender)};
        // A name from a structured binding is not moved implicitly on return, so the move has to
        // be written out.
        return std::move(receiver);
      });
  if (!begun || !*begun) return std::nullopt;
  // Sent after the slot is filled and unlocked, so whoever reacts to it can read the request at
  // once.
  send_server_event(host, ServerEvent{ServerEvent::AdmissionChanged{}});
  return std::move(*begun);
}

namespace {

// The pending request of that client, taken out of its slot; none when another one waits.
std::optional<PendingAdmission> take_pending_admission(HostShared& host, std::string_view uniqueid) {
  auto taken = host.pending_admission.with(
      [&](std::optional<PendingAdmission>& slot) -> std::optional<PendingAdmission> {
        // The id must match, so an answer meant for an earlier device cannot reach the one waiting
        // now.
        if (!slot || slot->uniqueid != uniqueid) return std::nullopt;
        auto request = std::move(slot);
        // Moving out of an optional leaves it holding an emptied value. Without the reset the slot
        // would still look taken and begin_pending_admission would turn every later device away.
        slot.reset();
        return request;
      });
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

}  // namespace

bool answer_pending_admission(HostShared& host, std::string_view uniqueid, std::uint8_t answer) {
  // Emptied before the answer goes out: a second answer finds nothing.
  auto taken = take_pending_admission(host, uniqueid);
  if (!taken) return false;
  // Goes out even if the waiter has gone, because the slot has been emptied either way. Only the
  // result of the send below tells whether the answer arrived.
  send_server_event(host, ServerEvent{ServerEvent::AdmissionChanged{}});
  return taken->reply.send(answer);
}

void cancel_pending_admission(HostShared& host, std::string_view uniqueid) {
  // The request is released outside the lock; its waiter then sees the channel closed.
  auto taken = take_pending_admission(host, uniqueid);
  if (taken) send_server_event(host, ServerEvent{ServerEvent::AdmissionChanged{}});
}

std::optional<PendingAdmissionView> pending_admission_snapshot(HostShared& host) {
  auto view = host.pending_admission.with(
      [](std::optional<PendingAdmission>& slot) -> std::optional<PendingAdmissionView> {
        if (!slot) return std::nullopt;
        // Copies all but the reply sender, which has to stay in the slot for the answer.
        return PendingAdmissionView{slot->uniqueid, slot->device_name, slot->code, slot->from, slot->since};
      });
  return view ? *view : std::nullopt;
}

std::string pending_admission_json(const std::optional<PendingAdmissionView>& waiting) {
  if (!waiting) return "{\"waiting\":false}";
  const auto& p = *waiting;
  // The placeholders for the texts have no quotes around them, so json_escape_into has to supply
  // the quotes along with the escaping. The time is written as a bare number.
  return fmt::format("{{\"waiting\":true,\"id\":{},\"name\":{},\"code\":{},\"from\":{},\"since\":{}}}",
                     core::json_escape_into(p.uniqueid), core::json_escape_into(p.device_name),
                     core::json_escape_into(p.code), core::json_escape_into(p.from), p.since);
}

bool HostHandle::change_quality(std::uint32_t bitrate_kbps, std::uint32_t fps, std::uint8_t repair_percent) {
  return commands.send(SessionCommand{SessionCommand::QualityChange{bitrate_kbps, fps, repair_percent}});
}

bool HostHandle::session_running() {
  if (!shared) return false;
  // Reads only whether a launch record is present. A poisoned lock counts as no session.
  return shared->running_session.with([](auto& running) { return running.has_value(); }).value_or(false);
}

bool deliver_encoder_request(const HostHandle* running, const EncoderRequest& request) {
  if (running == nullptr) return false;
  EncoderTuning tuning;
  tuning.preset = request.preset;
  tuning.two_pass = request.two_pass;
  // The phone says 0 not given, 2 on, anything else off; the encoder reads 0 default, 1 off, 2 on.
  tuning.aq = request.aq == 0 ? 0 : request.aq == 2 ? 2 : 1;
  tuning.vbv_percent = request.vbv_percent;
  tuning.min_qp = request.min_qp;
  return running->commands.send(SessionCommand{SessionCommand::TuningChange{tuning}});
}

std::string encoder_request_text(const EncoderRequest& request, bool delivered) {
  std::vector<std::string> parts;
  if (request.preset != 0) parts.push_back(fmt::format("preset P{}", request.preset));
  if (request.two_pass != 0) parts.push_back(fmt::format("pasadas {}", request.two_pass));
  if (request.aq != 0) parts.push_back(fmt::format("reparto por zonas {}", request.aq == 2 ? "sí" : "no"));
  if (request.vbv_percent != 0) parts.push_back(fmt::format("holgura {} %", request.vbv_percent));
  // The other fields are left out at zero, but this one always adds a part, so the list is never
  // empty. Preset 3 with aq 2, not delivered, reads "codificador: el móvil pide preset P3 ·
  // reparto por zonas sí · sin suelo — sin sesión de vídeo".
  parts.push_back(request.min_qp != 0 ? fmt::format("suelo {}", request.min_qp) : std::string("sin suelo"));
  return fmt::format("codificador: el móvil pide {}{}", fmt::join(parts, " · "),
                     delivered ? "" : " — sin sesión de vídeo");
}

std::string host_shared_text(const HostShared& host) {
  // The configuration is const after construction, so it can be printed without taking a lock.
  return fmt::format("HostShared {{ config: {} }}", host_config_text(host.config));
}

}  // namespace larkspool::stream_host
