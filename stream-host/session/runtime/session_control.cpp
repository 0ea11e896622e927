// The control channel of the session in progress: its datagrams, the peer's comings and goings,
// the messages the host sends over it and the HDR notice.
#include "stream-host/session/runtime/session_runtime.h"

#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"
#include "core/clocks/unix_clock.h"
#include "core/text/hex.h"
#include "stream-host/session/session_host.h"

namespace larkspool::stream_host {

namespace {

using core::as_result;

}  // namespace

// Carries each control datagram through the ENet state of the session: replies go out first, then
// the resulting events are handled, and these may open the HDR notice or set the reason for
// ending. The methods share session_, which can be emptied while one of them is suspended in a
// send. For that reason it is tested again after an await before it is used. Send errors are
// dropped here, so a lost datagram ends nothing by itself.
asio::awaitable<void> SessionRuntime::send_datagrams(const std::vector<Bytes>& datagrams,
                                                     const asio::ip::udp::endpoint& to) {
  for (const auto& datagram : datagrams) {
    co_await control_socket_->async_send_to(asio::buffer(datagram), to, as_result);
  }
}

asio::awaitable<void> SessionRuntime::handle_control_datagram(Datagram datagram) {
  if (datagram.error || !session_) co_return;
  // Taken before enet_receive, which may itself move the peer to Connected; read afterwards, it
  // could not tell a new connection from an old one.
  bool was_connected = session_->control.peer && session_->control.peer->state == EnetPeerState::Connected;
  auto out = enet_receive(session_->control, datagram.bytes, datagram.from, Clock::now());
  co_await send_datagrams(out.datagrams, datagram.from);
  co_await handle_peer_events(std::move(out.events), was_connected);
}

// Starts the shared figures afresh for a newly connected peer. The fingerprint stays empty when
// the client has no pairing record or its certificate is not valid hex. It is copied to a local
// first, so the pairing records and the figures are accessed one after the other, not nested.
void SessionRuntime::reset_summary_on_connect(const ActiveSession& session) {
  std::string fingerprint;
  host_->paired->read([&](const PairedClients& clients) {
    auto found = clients.by_unique_id.find(session.client_uniqueid);
    if (found == clients.by_unique_id.end()) return;
    if (auto der = core::hex_decode(found->second.cert_der_hex)) fingerprint = cert_fingerprint16(*der);
  });
  host_->figures->record.with([&](SessionRecord& record) {
    record.peer = fingerprint;
    record.host_audio.clear();
    record.last_input.reset();
    record.since = core::unix_now();
    record.bitrate_kbps = 0;
    record.encoder_kbps = 0;
    record.fps = 0;
    record.encoder = stream_contract::EncoderTuning{};
    record.active = true;
  });
}

asio::awaitable<void> SessionRuntime::handle_peer_events(std::vector<PeerEvent> events, bool was_connected) {
  for (auto& event : events) {
    // Sending the HDR message suspends, so the session may be gone by the next event; the
    // reference below is taken anew each round for the same reason.
    if (!session_) co_return;
    auto& session = *session_;
    if (std::holds_alternative<PeerEvent::Connected>(event.value)) {
      // The flag is raised inside as well, so a second Connected event in the same batch does not
      // wipe the figures again.
      if (!was_connected) {
        reset_summary_on_connect(session);
        was_connected = true;
      }
      stream_contract::send_host_event(events_,
                                       stream_contract::HostEvent{stream_contract::HostEvent::ControlConnected{}});
      co_await send_hdr_mode_message();
    } else if (auto* received = std::get_if<PeerEvent::Received>(&event.value)) {
      // A message that control_open rejects is passed over without ending the session. Before the
      // video pipeline exists, the others are dispatched with a null stream.
      if (auto plain = control_open(session.crypto, received->data)) {
        stream_contract::StreamShared* stream = session.video ? session.video->shared.get() : nullptr;
        dispatch_control_message(session.messages, stream, *plain, input_ ? &*input_ : nullptr, Clock::now());
      }
    } else if (std::holds_alternative<PeerEvent::Disconnected>(event.value)) {
      // Only the reason is noted here; the rest of the batch is still handled, and a later end
      // event in it replaces this reason.
      pending_end_ = stream_contract::EndReason::ClientLeft;
    } else if (std::holds_alternative<PeerEvent::TimedOut>(event.value)) {
      pending_end_ = stream_contract::EndReason::ClientTimedOut;
    } else if (std::holds_alternative<PeerEvent::WrongConnectData>(event.value)) {
      session.control.peer_address.reset();
    }
  }
  // The exchange consumes the flag, so last_input moves once per batch however many messages were
  // heard, and not at all when none was.
  if (session_ && std::exchange(session_->messages.message_heard, false)) {
    auto now = Clock::now();
    host_->figures->record.with([&](SessionRecord& record) { record.last_input = now; });
  }
}

// Needs a session with both a control peer and its address, as all three are dereferenced
// unchecked; send_hdr_mode_message tests them before calling.
asio::awaitable<void> SessionRuntime::send_control_message(std::span<const std::uint8_t> plain) {
  auto& session = *session_;
  auto message = control_outgoing(session.crypto, plain);
  if (!message) {
    // Nothing goes out in place of a frame that could not be sealed.
    if (auto line = seal_failure_line(session.crypto, message.error()))
      stream_contract::log_event(events_, std::move(*line));
    co_return;
  }
  auto datagram = enet_send_reliable(*session.control.peer, *message, Clock::now());
  co_await control_socket_->async_send_to(asio::buffer(datagram), *session.control.peer_address, as_result);
}

// Sent once per session, as soon as the control peer is connected and the video pipeline has
// its HDR metadata.
asio::awaitable<void> SessionRuntime::send_hdr_mode_message() {
  if (!session_) co_return;
  auto& session = *session_;
  auto& link = session.control;
  // Any unmet condition returns with nothing changed, so the call can be repeated until the peer
  // is connected and the metadata is ready.
  if (session.messages.hdr_notice_sent || !link.peer || link.peer->state != EnetPeerState::Connected ||
      !link.peer_address || !session.video || session.video->shared->lifecycle.hdr_metadata_ready.load() == 0) {
    co_return;
  }
  // Held by its own pointer because the session, and its video with it, may be torn down during
  // the send below.
  auto shared = session.video->shared;
  auto metadata = shared->lifecycle.hdr_metadata.get();
  auto message = hdr_mode_message(metadata);
  co_await send_control_message(message);
  if (!session_) co_return;
  session_->messages.hdr_notice_sent = true;
  shared->lifecycle.hdr_notice_done.exchange(1);
  stream_contract::log_event(events_, hdr_notice_text(metadata));
}

}  // namespace larkspool::stream_host
