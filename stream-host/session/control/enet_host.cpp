// The host side of the control channel's ENet subset.
#include "stream-host/session/control/enet_host.h"

#include <algorithm>
#include <cstring>

#include "core/big_endian.h"
#include "core/log/panic.h"
#include "core/random_bytes.h"
#include "stream-contract/stream_shared.h"

namespace larkspool::stream_host {

namespace {

// Fixed command sizes (command header included) by command number.
constexpr std::array<std::size_t, 13> command_sizes{0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24};

// Channel id of commands that concern the connection itself. It lies outside the 48 data channels,
// so it cannot collide with one of their sequences.
constexpr std::uint8_t connection_channel = 0xFF;
// A datagram's first word holds the peer id in bits 0 to 11 and the session id in bits 12 and 13;
// bit 15 says that a two-byte sent time follows.
constexpr std::uint16_t peer_id_mask = 0x0FFF;
constexpr std::uint16_t session_mask = 0x3000;
constexpr std::uint16_t sent_time_flag = 0x8000;
constexpr int session_shift = 12;
constexpr std::uint8_t session_values = 4;

// Unpredictable to anyone who only sees the client's address; with no fresh bytes no peer is made.
std::uint32_t random_u32() {
  auto bytes = core::random_array<4>();
  if (!bytes) core::panic(bytes.error().detail);
  std::uint32_t value = 0;
  std::memcpy(&value, bytes->data(), sizeof value);
  return value;
}

// Yields zero when now lies before then, so callers can compare the result with a timeout without
// meeting a negative duration.
std::chrono::nanoseconds since(EnetClock::time_point then, EnetClock::time_point now) {
  return now > then ? now - then : std::chrono::nanoseconds(0);
}

std::array<std::uint8_t, 4> header_bytes(std::uint16_t client_peer_id, std::uint8_t session_id,
                                         EnetClock::time_point epoch, EnetClock::time_point now) {
  // Client peer id 5 with session id 2 gives 0x0005 | 0x2000 | 0x8000 = 0xA005, sent as A0 05. The
  // mask keeps an oversized client id from spilling into the session and flag bits.
  auto word = static_cast<std::uint16_t>((client_peer_id & peer_id_mask) |
                                         ((session_id << session_shift) & session_mask) | sent_time_flag);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since(epoch, now)).count();
  // Wraps about every 65.5 seconds: 70000 ms is sent as 70000 - 65536 = 4464.
  auto sent = static_cast<std::uint16_t>(static_cast<std::uint64_t>(ms));
  return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(sent >> 8),
          static_cast<std::uint8_t>(sent)};
}

struct VerifyParams {
  std::uint32_t mtu, window, channels;
};

// Appends 44 bytes in wire order, matching the size listed for command 3 in command_sizes; a field
// added or moved here would make the client misread the rest.
void append_verify_connect(Bytes& out, const EnetPeer& peer, const VerifyParams& params) {
  out.push_back(static_cast<std::uint8_t>(EnetCommand::VerifyConnect) | enet_flag_acknowledge);
  out.push_back(connection_channel);
  core::append_be16(out, peer.verify_sequence);
  core::append_be16(out, peer.assigned_peer_id);
  // Named from the client's side: the session id it expects in the host's headers, then the one it
  // writes into its own.
  out.push_back(peer.outgoing_session_id);
  out.push_back(peer.incoming_session_id);
  core::append_be32(out, params.mtu);
  core::append_be32(out, params.window);
  core::append_be32(out, params.channels);
  core::append_be32(out, 0);     // incoming bandwidth
  core::append_be32(out, 0);     // outgoing bandwidth
  core::append_be32(out, 5000);  // packet throttle interval
  core::append_be32(out, 2);     // throttle acceleration
  core::append_be32(out, 2);     // throttle deceleration
  core::append_be32(out, peer.connect_id);
}

constexpr std::array<std::uint8_t, 8> disconnect_command{0x04, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
// 0x85 is Ping (5) with the acknowledge flag (0x80). The client's answer passes accept_datagram
// and refreshes last_receive, which keeps an otherwise quiet peer from timing out.
constexpr std::array<std::uint8_t, 4> ping_command{0x85, 0xFF, 0x00, 0x01};

// Takes the client's proposals from its CONNECT and clamps them to the host's limits: an MTU of
// 1400 becomes 900, a channel count of 0 becomes 1 and one of 100 becomes 48. The offsets are in
// range because next_command yields a CONNECT only with its full 48 bytes.
VerifyParams verify_params_of(std::span<const std::uint8_t> command) {
  return {std::clamp<std::uint32_t>(core::get_be32(&command[8]), 576, 900),
          std::clamp<std::uint32_t>(core::get_be32(&command[12]), 4096, 65536),
          std::clamp<std::uint32_t>(core::get_be32(&command[16]), 1, static_cast<std::uint32_t>(enet_channel_count))};
}

// Releases packets to the events in sequence order. A packet that is due goes out at once,
// followed by the stored ones it was holding up; one that is ahead waits in channel.early. The
// caller must have checked channel_id against the channel count, as it indexes the array directly.
void deliver_reliable(EnetPeer& peer, std::uint8_t channel_id, std::uint16_t sequence,
                      std::span<const std::uint8_t> data, std::vector<PeerEvent>& events) {
  auto& channel = peer.channels[channel_id];
  if (sequence == channel.next_expected) {
    events.push_back({PeerEvent::Received{Bytes(data.begin(), data.end()), true, channel_id}});
    ++channel.next_expected;
    // With 5 due and 6, 7 and 9 stored, the arrival of 5 releases 5, 6 and 7 and leaves 9 waiting
    // for 8.
    for (auto found = channel.early.find(channel.next_expected); found != channel.early.end();
         found = channel.early.find(channel.next_expected)) {
      events.push_back({PeerEvent::Received{std::move(found->second), true, channel_id}});
      channel.early.erase(found);
      ++channel.next_expected;
    }
    return;
  }
  // The signed 16-bit difference keeps the order right across the wrap: with 65535 due, sequence 1
  // is 2 ahead, while with 2 due, sequence 65535 is 3 behind and is dropped.
  if (static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - channel.next_expected)) < 0) return;  // stale
  // The cap bounds the memory that out-of-order packets can hold on one channel, and a second copy
  // of a stored sequence is ignored.
  if (channel.early.size() >= enet_max_early_packets || channel.early.contains(sequence)) return;
  channel.early.emplace(sequence, Bytes(data.begin(), data.end()));
}

}  // namespace

EnetPeer enet_peer_new(std::uint32_t connect_data, EnetClock::time_point now) {
  EnetPeer peer;
  peer.last_receive = now;
  peer.last_ping = now;
  peer.epoch = now;
  peer.expected_connect_data = connect_data;
  std::uint32_t bits = random_u32();
  // The modulus is 0x0FFF and not 0x1000, so the reserved id 0x0FFF cannot come out: 0x0FFE stays
  // as it is and 0x0FFF becomes 0.
  peer.assigned_peer_id = static_cast<std::uint16_t>((bits & 0xFFFF) % peer_id_mask);
  peer.incoming_session_id = static_cast<std::uint8_t>((bits >> 16) % session_values);
  // Uses bits 18 and 19, apart from bits 16 and 17 above and the low 16 of the peer id, so the
  // three values are drawn independently.
  peer.outgoing_session_id = static_cast<std::uint8_t>((bits >> 18) % session_values);
  return peer;
}

std::array<std::uint8_t, 4> enet_packet_header(const EnetPeer& peer, EnetClock::time_point now) {
  return header_bytes(peer.client_peer_id, peer.outgoing_session_id, peer.epoch, now);
}

Bytes concat_bytes(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  Bytes joined;
  joined.reserve(first.size() + second.size());
  joined.insert(joined.end(), first.begin(), first.end());
  joined.insert(joined.end(), second.begin(), second.end());
  return joined;
}

Bytes enet_send_reliable(EnetPeer& peer, std::span<const std::uint8_t> data, EnetClock::time_point now) {
  // Incremented before use, so the first message carries 1, the same start that EnetChannel
  // expects of the client.
  std::uint16_t sequence = ++peer.outgoing_sequence[0];
  auto header = enet_packet_header(peer, now);
  Bytes datagram(header.begin(), header.end());
  datagram.push_back(static_cast<std::uint8_t>(EnetCommand::SendReliable) | enet_flag_acknowledge);
  datagram.push_back(0);
  core::append_be16(datagram, sequence);
  core::append_be16(datagram, static_cast<std::uint16_t>(data.size()));
  datagram.insert(datagram.end(), data.begin(), data.end());
  // The queue keeps the complete datagram; enet_service resends it and on_acknowledge removes it
  // by channel and sequence.
  peer.resend_queue.push_back(PendingReliable{datagram, now, 0, sequence, 0});
  return datagram;
}

Bytes enet_disconnect_datagram(const EnetPeer& peer, EnetClock::time_point now) {
  auto header = enet_packet_header(peer, now);
  return concat_bytes(header, disconnect_command);
}

namespace {

// What the datagram's header says, once it is known to come from the peer the link serves.
struct DatagramStart {
  std::size_t offset = 2;
  std::array<std::uint8_t, 2> sent_time{0, 0};
  bool from_assigned_ids = false;
};

// The filters every datagram passes before any command in it is read.
std::optional<DatagramStart> accept_datagram(EnetLink& link, std::span<const std::uint8_t> datagram,
                                             const asio::ip::udp::endpoint& source, EnetClock::time_point now) {
  // Nothing in the link changes for a datagram from another IP, not even last_heard.
  if (link.expected_ip && *link.expected_ip != source.address()) return std::nullopt;
  link.last_heard = now;
  // Also runs after a former peer was reset, giving the next one fresh ids. From here on link.peer
  // is set, which enet_receive relies on when a start is returned.
  if (!link.peer) link.peer = enet_peer_new(link.connect_data, now);
  // The address is the one whose CONNECT was accepted; until then no port of the client's IP is
  // preferred, so a stray datagram cannot shut the real client out.
  if (link.peer_address && !stream_contract::same_socket_address(*link.peer_address, source)) return std::nullopt;
  if (datagram.size() < 2) return std::nullopt;
  std::uint16_t word = core::get_be16(datagram.data());
  DatagramStart start;
  // Once the handshake began, a datagram that names a peer names the one the host gave out.
  start.from_assigned_ids = (word & peer_id_mask) == link.peer->assigned_peer_id &&
                            ((word & session_mask) >> session_shift) == link.peer->incoming_session_id;
  // The id 0x0FFF stays acceptable after the handshake began, since a client that has not yet
  // received VERIFY_CONNECT does not know its assigned id and may be repeating its CONNECT.
  if (link.peer->state != EnetPeerState::New && (word & peer_id_mask) != peer_id_mask && !start.from_assigned_ids) {
    return std::nullopt;
  }
  // Set after the filters, so datagrams they refuse do not postpone the peer's time-out.
  link.peer->last_receive = now;
  if (word & sent_time_flag) {
    // If the flag is set but the datagram ends early, offset 4 still makes next_command find no
    // command.
    start.offset = 4;
    if (datagram.size() >= 4) start.sent_time = {datagram[2], datagram[3]};
  }
  return start;
}

struct EnetCommandView {
  std::uint8_t command_byte = 0;
  std::uint8_t number = 0;
  std::uint8_t channel = 0;
  std::uint16_t sequence = 0;
  std::span<const std::uint8_t> command;
  std::span<const std::uint8_t> data;
};

// The command at `offset`, whole, or nothing when the rest of the datagram holds none.
std::optional<EnetCommandView> next_command(std::span<const std::uint8_t> datagram, std::size_t& offset) {
  // The four bytes are the command byte, the channel and the 16-bit sequence that commands begin
  // with.
  if (offset + 4 > datagram.size()) return std::nullopt;
  std::uint8_t command_byte = datagram[offset];
  std::uint8_t number = command_byte & 0x0F;
  // Number 0 has size 0 in the table and would leave the offset where it is, so the receive loop
  // would not end; numbers above 12 would index past the table.
  if (number == 0 || number > 12) return std::nullopt;
  std::size_t fixed_end = offset + command_sizes[number];
  if (fixed_end > datagram.size()) return std::nullopt;
  std::size_t data_length = 0;
  // SEND_RELIABLE has its data length right after the command header. The other data commands have
  // a further 16-bit field in between, which moves the length to offset 6.
  if (number == 6) {
    data_length = core::get_be16(&datagram[offset + 4]);
  } else if (number == 7 || number == 8 || number == 9 || number == 12) {
    data_length = core::get_be16(&datagram[offset + 6]);
  }
  if (fixed_end + data_length > datagram.size()) return std::nullopt;
  EnetCommandView view;
  view.command_byte = command_byte;
  view.number = number;
  view.channel = datagram[offset + 1];
  view.command = datagram.subspan(offset, fixed_end - offset);
  view.data = datagram.subspan(fixed_end, data_length);
  view.sequence = core::get_be16(&view.command[2]);
  // The offset moves on only once the command is known to be whole. For a SEND_RELIABLE at offset
  // 4 with 10 bytes of data, the fixed part ends at 10 and the next command starts at 20.
  offset = fixed_end + data_length;
  return view;
}

// The reply being gathered while the datagram's commands are acted upon.
struct ReplyDraft {
  // What the reply's header needs, kept for when the peer is gone by the end of the datagram.
  std::uint16_t header_peer_id = 0;
  std::uint8_t header_session = 0;
  EnetClock::time_point header_epoch;
  Bytes acknowledgements;
  // Set when a CONNECT calls for an answer; send_reply then appends VERIFY_CONNECT behind the
  // acknowledgements.
  std::optional<VerifyParams> verify_due;
  std::optional<Bytes> disconnect;
  bool acting = true;
};

void on_acknowledge(EnetLink& link, const EnetCommandView& view, EnetOutput& out) {
  auto& peer = link.peer;
  if (!peer) return;
  std::uint16_t acknowledged = core::get_be16(&view.command[4]);
  // The acknowledgement of VERIFY_CONNECT completes the handshake. The state check makes a
  // repeated one harmless, so Connected is reported once per peer.
  if (view.channel == connection_channel && peer->state == EnetPeerState::VerifySent &&
      acknowledged == peer->verify_sequence) {
    peer->state = EnetPeerState::Connected;
    out.events.push_back({PeerEvent::Connected{}});
  }
  // Runs for acknowledgements on the data channels too. One that matches no entry, such as a
  // duplicate, removes nothing.
  std::erase_if(peer->resend_queue, [&](const PendingReliable& pending) {
    return pending.channel == view.channel && pending.sequence == acknowledged;
  });
}

void on_connect(EnetLink& link, const EnetCommandView& view, const asio::ip::udp::endpoint& source,
                EnetClock::time_point now, ReplyDraft& reply, EnetOutput& out) {
  auto& peer = link.peer;
  if (!peer) return;
  if (peer->state == EnetPeerState::New) {
    peer->client_peer_id = core::get_be16(&view.command[4]);
    // The draft copied the id before this CONNECT supplied it; without the update the reply would
    // carry the new peer's initial id 0.
    reply.header_peer_id = peer->client_peer_id;
    std::uint32_t data_word = core::get_be32(&view.command[44]);
    if (data_word != peer->expected_connect_data) {
      out.events.push_back({PeerEvent::WrongConnectData{data_word}});
      // The datagram is built now because the peer, and with it the header's source, is gone after
      // the reset.
      auto header = header_bytes(reply.header_peer_id, reply.header_session, reply.header_epoch, now);
      reply.disconnect = concat_bytes(header, disconnect_command);
      peer.reset();
      reply.acting = false;  // nothing more of this datagram is acted upon
      return;
    }
    peer->connect_id = core::get_be32(&view.command[40]);
    reply.verify_due = verify_params_of(view.command);
    peer->state = EnetPeerState::VerifySent;
    // From now on accept_datagram refuses datagrams from other addresses or ports.
    link.peer_address = source;
  } else if (peer->state == EnetPeerState::VerifySent) {
    // A repeated CONNECT suggests that the answer was lost. VERIFY_CONNECT does not go through the
    // resend queue, so the client's repetition is what gets it sent again.
    reply.verify_due = verify_params_of(view.command);
  }
}

void act_on_command(EnetLink& link, const EnetCommandView& view, const DatagramStart& start,
                    const asio::ip::udp::endpoint& source, EnetClock::time_point now, ReplyDraft& reply,
                    EnetOutput& out) {
  // A reference to the optional itself: an earlier command in the same datagram may have reset the
  // peer, so the cases below test it again.
  auto& peer = link.peer;
  switch (static_cast<EnetCommand>(view.number)) {
    case EnetCommand::Acknowledge: on_acknowledge(link, view, out); break;
    case EnetCommand::Connect: on_connect(link, view, source, now, reply, out); break;
    case EnetCommand::Disconnect:
      // Only the connected peer, under the ids the host gave it, may end the session.
      if (!peer || peer->state != EnetPeerState::Connected || !start.from_assigned_ids) break;
      out.events.push_back({PeerEvent::Disconnected{}});
      peer.reset();
      break;
    case EnetCommand::SendReliable:
      // The channel check protects the index in deliver_reliable.
      if (peer && peer->state == EnetPeerState::Connected && view.channel < enet_channel_count) {
        deliver_reliable(*peer, view.channel, view.sequence, view.data, out.events);
      }
      break;
    case EnetCommand::SendUnreliable:
    case EnetCommand::SendUnsequenced:
      // Unreliable data is passed on in arrival order, without a look at its sequence.
      if (peer && peer->state == EnetPeerState::Connected) {
        out.events.push_back({PeerEvent::Received{Bytes(view.data.begin(), view.data.end()), false, view.channel}});
      }
      break;
    // Commands such as Ping need no action here; enet_receive has already gathered their
    // acknowledgement if they asked for one.
    default: break;
  }
}

void send_reply(EnetLink& link, ReplyDraft& reply, EnetClock::time_point now, EnetOutput& out) {
  // A refusal goes out as its own datagram, ahead of the acknowledgements gathered so far.
  if (reply.disconnect) out.datagrams.push_back(std::move(*reply.disconnect));
  // Acknowledgements and VERIFY_CONNECT share one datagram. The acknowledgements are sent even if
  // the peer is gone by now, which is why the header comes from the draft.
  if (!reply.acknowledgements.empty() || (reply.verify_due && link.peer)) {
    auto header = header_bytes(reply.header_peer_id, reply.header_session, reply.header_epoch, now);
    Bytes datagram(header.begin(), header.end());
    datagram.insert(datagram.end(), reply.acknowledgements.begin(), reply.acknowledgements.end());
    if (reply.verify_due && link.peer) append_verify_connect(datagram, *link.peer, *reply.verify_due);
    out.datagrams.push_back(std::move(datagram));
  }
}

}  // namespace

EnetOutput enet_receive(EnetLink& link, std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& source,
                        EnetClock::time_point now) {
  EnetOutput out;
  auto start = accept_datagram(link, datagram, source, now);
  if (!start) return out;
  ReplyDraft reply;
  // Copied up front because a DISCONNECT or a refused CONNECT can destroy the peer before the
  // reply is written.
  reply.header_peer_id = link.peer->client_peer_id;
  reply.header_session = link.peer->outgoing_session_id;
  reply.header_epoch = link.peer->epoch;
  std::size_t offset = start->offset;
  while (reply.acting) {
    auto view = next_command(datagram, offset);
    if (!view) break;
    if (view->command_byte & enet_flag_acknowledge) {
      // An 8-byte ACKNOWLEDGE that gives the sequence twice, as its own and as the one received,
      // and then echoes the client's sent time. For sequence 7 on channel 0 sent at 0x1234 it is
      // 01 00 00 07 00 07 12 34.
      reply.acknowledgements.insert(reply.acknowledgements.end(),
                                    {0x01, view->channel, view->command[2], view->command[3], view->command[2],
                                     view->command[3], start->sent_time[0], start->sent_time[1]});
    }
    // Acting comes after the acknowledgement was noted, so a command that ends the session is
    // still acknowledged.
    act_on_command(link, *view, *start, source, now, reply, out);
  }
  send_reply(link, reply, now, out);
  return out;
}

EnetOutput enet_service(EnetLink& link, EnetClock::time_point now, const EnetTimings& timings) {
  EnetOutput out;
  if (!link.peer) return out;
  auto& peer = *link.peer;
  // Checked first so that nothing is resent to a peer that is given up. The return is needed
  // because `peer` refers to the object just destroyed.
  if (since(peer.last_receive, now) >= timings.peer_timeout) {
    link.peer.reset();
    out.events.push_back({PeerEvent::TimedOut{}});
    return out;
  }
  auto header = enet_packet_header(peer, now);
  for (auto& pending : peer.resend_queue) {
    if (since(pending.last_send, now) >= timings.resend_after && pending.resend_count < timings.max_resends) {
      ++pending.resend_count;
      pending.last_send = now;
      // The first four bytes are the old header; replacing them gives the resend a current sent
      // time, while the command keeps its sequence so the client can recognise a duplicate.
      out.datagrams.push_back(concat_bytes(header, std::span<const std::uint8_t>(pending.datagram).subspan(4)));
    }
  }
  // Done after the loop, since erasing inside it would invalidate its iterators. An entry that
  // used up its resends is dropped without an event.
  std::erase_if(peer.resend_queue,
                [&](const PendingReliable& pending) { return pending.resend_count >= timings.max_resends; });
  // Pings start once the handshake is complete and run on their own clock, whatever else was sent
  // in the meantime.
  if (peer.state == EnetPeerState::Connected && since(peer.last_ping, now) >= timings.ping_every) {
    peer.last_ping = now;
    out.datagrams.push_back(concat_bytes(header, ping_command));
  }
  return out;
}

}  // namespace larkspool::stream_host
