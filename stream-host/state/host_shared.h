// The one shared context of a running streaming host: identity and configuration, fixed at
// start, and every other part in a slot with a lock of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/async/channel.h"
#include "core/locked.h"
#include "core/result.h"
#include "stream-host/contract/host_controls.h"
#include "stream-host/state/app_store.h"
#include "stream-host/state/hdr_probe.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/identity.h"
#include "stream-host/state/launch_record.h"
#include "stream-host/state/paired_clients.h"
#include "stream-host/state/pairing_slot.h"
#include "stream-host/state/server_event.h"
#include "stream-host/state/session_command.h"

namespace larkspool::stream_host {

// The running stream's audio record; the session side defines it.
struct AudioShared;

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

// What a reader sees of the waiting admission.
struct PendingAdmissionView {
  std::string uniqueid;
  std::string device_name;
  std::string code;
  std::string from;
  std::uint64_t since = 0;

  bool operator==(const PendingAdmissionView&) const = default;
};

// Figures of the running stream; the session side writes all but audio_channels.
struct SessionRecord {
  std::string peer;
  std::string host_audio;
  std::optional<std::chrono::steady_clock::time_point> last_input;
  std::uint64_t since = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t encoder_kbps = 0;
  std::uint32_t fps = 0;
  std::uint32_t audio_channels = 0;
  EncoderTuning encoder;
  bool active = false;

  bool operator==(const SessionRecord&) const = default;
};

// The running session's UDP sockets: video, control, audio.
using MediaSockets = std::array<std::shared_ptr<asio::ip::udp::socket>, 3>;

using PinRequestSender = core::MpscSender<PinRequest>;

// Readers of a poisoned slot get its empty answer and writers skip their write. No operation
// holds two slot locks, and none is held across a wait.
struct HostShared {
  HostShared(HostIdentity identity, HostConfig config, PinRequestSender pin_requests,
             SessionCommandSender session_commands, PairedClients paired, AppStore apps);
  HostShared(const HostShared&) = delete;
  HostShared& operator=(const HostShared&) = delete;

  const HostIdentity identity;
  const HostConfig config;
  PinRequestSender pin_requests;
  SessionCommandSender session_commands;
  core::Locked<PairedClients> paired;
  core::Locked<PairingSlot> pairing_slot;
  core::Locked<std::optional<PendingAdmission>> pending_admission;
  core::Locked<PairingRefusals> refused_pairings;
  core::Locked<std::string> public_address_text;
  core::Locked<std::optional<MediaSockets>> media_sockets;
  core::Locked<std::shared_ptr<AudioShared>> session_audio;
  core::Locked<std::unordered_map<std::uint16_t, asio::ip::address>> relay_map;
  core::Locked<std::optional<LaunchRecord>> running_session;
  core::Locked<AppStore> apps;
  core::Locked<SessionRecord> session_record;
  core::Locked<std::optional<ServerEventSender>> server_events;
  core::Locked<std::optional<HdrProbe>> last_hdr_probe;  // only to tell whether a finding is new
};

// The handle of the running host that the page and the host task share.
struct HostHandle final : HostControls {
  HostHandle(std::shared_ptr<HostShared> shared, SessionCommandSender commands)
      : shared(std::move(shared)), commands(std::move(commands)) {}

  bool change_quality(std::uint32_t bitrate_kbps, std::uint32_t fps, std::uint8_t repair_percent) override;
  bool session_running() override;

  std::shared_ptr<HostShared> shared;
  SessionCommandSender commands;
  core::Locked<std::optional<PinRequest>> pending_pin;  // the request whose PIN the page may enter
};

// Writes `paired` to the configured paired.json under its lock; a poisoned lock writes nothing.
// A failed write is logged and returned.
core::Result<void> save_paired_clients(HostShared& host);

// Lets `change` edit the paired list and, when it returns true, writes paired.json, all under one
// hold of the lock. A write that fails undoes the change, so that the list in memory is always the
// one on disk: a failure then (also for a poisoned lock); false when nothing changed.
core::Result<bool> change_paired_clients(HostShared& host, const std::function<bool(PairedClients&)>& change);

bool is_unique_id_paired(HostShared& host, std::string_view uniqueid);
// Byte-wise compare with the upper-case hex of the DER (a lower-case stored text never matches).
bool is_certificate_paired(HostShared& host, std::span<const std::uint8_t> cert_der);
// (uniqueid, device_name) of every paired client, in uniqueid order.
std::vector<std::pair<std::string, std::string>> paired_clients_snapshot(HostShared& host);

// True when the text differs from the stored one (and is now stored).
bool set_public_address(HostShared& host, std::string text);
std::string public_address(HostShared& host);

void relay_map_insert(HostShared& host, std::uint16_t local_port, asio::ip::address remote);
void relay_map_remove(HostShared& host, std::uint16_t local_port);
// A peer as the services judge it: the phone behind a relay channel, or the socket's own peer.
struct ResolvedPeer {
  std::optional<asio::ip::tcp::endpoint> endpoint;
  // Came through a relay channel. Its address is the rendezvous server's unchecked word, so it
  // is shown and logged but never taken for a home-network peer.
  bool relayed = false;
};
ResolvedPeer resolve_peer(HostShared& host, std::optional<asio::ip::tcp::endpoint> peer);

// For a loopback peer whose port the relay registered: the real remote IP with the same port.
// Anything else comes back unchanged.
std::optional<asio::ip::tcp::endpoint> resolve_relayed_peer(HostShared& host,
                                                            std::optional<asio::ip::tcp::endpoint> peer);

// Replaces the stream's audio handle, then records its channel count.
void set_session_audio_handle(HostShared& host, std::shared_ptr<AudioShared> audio, std::uint32_t channels);
SessionRecord session_record_snapshot(HostShared& host);

// Dropped silently without a sender or a receiver.
void send_server_event(HostShared& host, ServerEvent event);

// Id 1: the desktop entry; otherwise the first stored entry with the id.
std::optional<AppEntry> app_by_id(HostShared& host, std::uint32_t id);

// Absent (and the request dropped) while another request waits.
std::optional<core::OneshotReceiver<std::uint8_t>> begin_pending_admission(HostShared& host, std::string uniqueid,
                                                                           std::string device_name, std::string code,
                                                                           std::string from, std::uint64_t since);
// Takes the waiting request of this uniqueid and answers it; true when its waiter received it.
bool answer_pending_admission(HostShared& host, std::string_view uniqueid, std::uint8_t answer);
void cancel_pending_admission(HostShared& host, std::string_view uniqueid);
std::optional<PendingAdmissionView> pending_admission_snapshot(HostShared& host);
// What the page reads of it: {"waiting":false}, or the device, its code, its address and since when.
std::string pending_admission_json(const std::optional<PendingAdmissionView>& waiting);

// How many refused certificates and addresses are remembered; past it the oldest is forgotten.
constexpr std::size_t refused_pairings_kept = 64;
// How long the address of a refused attempt stays refused.
constexpr auto refused_address_cooldown = std::chrono::minutes(10);
// The person at the PC refuses the attempt the page showed waiting for a PIN: its request ends,
// its certificate is refused at once from then on and its address for the cool-down, without a
// PIN prompt or the pairing slot. False when that attempt no longer waits for a PIN.
bool refuse_waiting_pairing(HostShared& host, std::uint64_t attempt);
// Every refusal by the person at the PC (a waiting PIN refused, or "no" to a confirmation code):
// the certificate is refused from then on and the address (when not empty) for the cool-down.
void remember_refused_pairing(HostShared& host, const std::string& fingerprint, const std::string& peer);
// The slot holds that attempt waiting for its PIN.
bool waits_for_pin(HostShared& host, std::uint64_t attempt);
// The certificate was refused, or the address (when not empty) within its cool-down.
bool is_pairing_refused(HostShared& host, std::string_view cert_fingerprint, std::string_view peer);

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

// Diagnostic text: the configuration only.
std::string host_shared_text(const HostShared& host);

}  // namespace larkspool::stream_host
