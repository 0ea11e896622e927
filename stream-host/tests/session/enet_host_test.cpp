// The host side of the control channel's ENet subset, driven with hand-built client datagrams.
#include "stream-host/session/control/enet_host.h"

#include <set>

#include <gtest/gtest.h>

#include "core/big_endian.h"

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;
using Clock = EnetClock;

// The connect data the link is set up to expect. A CONNECT with another value, such as 0xBAD
// below, is turned away.
constexpr std::uint32_t good_data = 0x1234567;

// A client datagram: header with the sent-time flag (sent time 0x0102), then the commands.
Bytes datagram(std::initializer_list<Bytes> commands, std::uint16_t peer_word = 0x0FFF) {
  // The low twelve bits of the first word are the peer id, the next two the session id, and the
  // top bit says that a sent time follows. The default 0x0FFF is the id of a client that has not
  // been given one yet. The sent time has two different bytes, so an acknowledgement that swaps
  // them is noticed.
  Bytes out;
  core::append_be16(out, peer_word | 0x8000);
  core::append_be16(out, 0x0102);
  for (const auto& c : commands) out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes connect_command(std::uint32_t data, std::uint32_t mtu = 1400, std::uint32_t window = 32768,
                      std::uint32_t channels = 4, std::uint16_t client_peer = 0x0007) {
  // 0x82 is command 2, CONNECT, with the flag 0x80 that asks for an acknowledgement. Channel 0xFF
  // belongs to the connection itself, and its first command has sequence 1. The order of the
  // fields below is the wire format, 48 bytes in all.
  Bytes c{0x82, 0xFF};
  core::append_be16(c, 1);
  core::append_be16(c, client_peer);
  c.push_back(0xFF);
  c.push_back(0xFF);
  core::append_be32(c, mtu);
  core::append_be32(c, window);
  core::append_be32(c, channels);
  core::append_be32(c, 0);
  core::append_be32(c, 0);
  core::append_be32(c, 5000);
  core::append_be32(c, 2);
  core::append_be32(c, 2);
  core::append_be32(c, 0xC0FFEE);  // connect id
  core::append_be32(c, data);
  return c;
}

Bytes ack_command(std::uint8_t channel, std::uint16_t acked) {
  // Without the 0x80 flag, since an acknowledgement is not itself acknowledged. The command it
  // answers is identified by the channel together with the acked sequence; its own sequence and
  // the sent time stay 0.
  Bytes c{0x01, channel};
  core::append_be16(c, 0);
  core::append_be16(c, acked);
  core::append_be16(c, 0);
  return c;
}

// Sequences count from 1 separately on each channel, so the first packet after connecting must
// carry 1 to be delivered at once. The length sits in bytes 4 and 5, big-endian, which the
// malformed-data test relies on.
Bytes reliable_command(std::uint16_t sequence, Bytes data, std::uint8_t channel = 0) {
  Bytes c{0x86, channel};
  core::append_be16(c, sequence);
  core::append_be16(c, static_cast<std::uint16_t>(data.size()));
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

Bytes unsequenced_command(Bytes data) {
  // The two zero words leave sequence and group unset, so nothing in the command tells one packet
  // from another; the data length follows them.
  Bytes c{0x09, 0};
  core::append_be16(c, 0);
  core::append_be16(c, 0);
  core::append_be16(c, static_cast<std::uint16_t>(data.size()));
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

const asio::ip::udp::endpoint client{asio::ip::make_address("127.0.0.1"), 40000};

// One client and one host link under a clock that stands still until a test moves now. The peer is
// made up front, so its random ids can be read even before a CONNECT arrives.
struct Link {
  Clock::time_point now = Clock::now();
  EnetLink link;
  Link() {
    link.expected_ip = client.address();
    link.connect_data = good_data;
    link.peer = enet_peer_new(good_data, now);
  }
  EnetOutput receive(const Bytes& d, const asio::ip::udp::endpoint& from = client) {
    return enet_receive(link, d, from, now);
  }
  // The header word of a client that took the ids VERIFY_CONNECT handed it.
  std::uint16_t word() const { return assigned_word(*link.peer); }
  // Builds the first header word from the ids the host picked: id 0x123 with session 2 gives
  // 0x2123. The shift binds tighter than the or, so no further brackets are needed.
  static std::uint16_t assigned_word(const EnetPeer& peer) {
    return static_cast<std::uint16_t>(peer.assigned_peer_id | peer.incoming_session_id << 12);
  }
  // CONNECT, then the acknowledgement of VERIFY_CONNECT.
  void connect() {
    // The order matters: the peer moves from New to VerifySent on the CONNECT, and only the
    // acknowledgement of sequence 1 on channel 0xFF makes it Connected. A failing ASSERT here
    // leaves only this helper, not the test that called it.
    receive(datagram({connect_command(good_data)}));
    auto out = receive(datagram({ack_command(0xFF, 1)}, word()));
    ASSERT_EQ(out.events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<PeerEvent::Connected>(out.events[0].value));
  }
};

std::vector<Bytes> received_data(const EnetOutput& out) {
  // Keeps the payloads in the order of their events and skips events of other kinds, so an empty
  // result does not mean that there were no events.
  std::vector<Bytes> data;
  for (const auto& e : out.events) {
    if (auto* r = std::get_if<PeerEvent::Received>(&e.value)) data.push_back(r->data);
  }
  return data;
}

TEST(EnetReceive, ConnectIsAcknowledgedAndVerified) {
  Link l;
  auto out = l.receive(datagram({connect_command(good_data)}));
  ASSERT_EQ(out.datagrams.size(), 1u);
  const auto& reply = out.datagrams[0];
  // One datagram holds the header of 4 bytes, the acknowledgement of 8 and VERIFY_CONNECT of 44,
  // which therefore starts at byte 12.
  ASSERT_EQ(reply.size(), 4u + 8 + 44);
  const auto& peer = *l.link.peer;
  // The client's peer id 7 with the host's session id and the sent-time flag.
  EXPECT_EQ(reply[0], 0x80 | peer.outgoing_session_id << 4);
  EXPECT_EQ(reply[1], 0x07);
  // The acknowledgement echoes the command's sequence twice and the datagram's sent time.
  EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 12), (Bytes{0x01, 0xFF, 0x00, 0x01, 0x00, 0x01, 0x01, 0x02}));
  Bytes verify(reply.begin() + 12, reply.end());
  EXPECT_EQ(verify[0], 0x83);
  EXPECT_EQ(verify[1], 0xFF);
  EXPECT_EQ(verify[3], 0x01);
  // The peer id and the two session ids handed to the client, named from its side.
  EXPECT_EQ(core::get_be16(&verify[4]), peer.assigned_peer_id);
  EXPECT_EQ(verify[6], peer.outgoing_session_id);
  EXPECT_EQ(verify[7], peer.incoming_session_id);
  // MTU clamped to 900, window kept, four channels, throttle 5000/2/2, the client's connect id.
  EXPECT_EQ(Bytes(verify.begin() + 8, verify.begin() + 20), (Bytes{0, 0, 0x03, 0x84, 0, 0, 0x80, 0x00, 0, 0, 0, 4}));
  EXPECT_EQ(Bytes(verify.begin() + 28, verify.end()),
            (Bytes{0, 0, 0x13, 0x88, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0xC0, 0xFF, 0xEE}));
  // The peer is not connected yet, and no event is reported, until the client acknowledges
  // VERIFY_CONNECT.
  EXPECT_EQ(l.link.peer->state, EnetPeerState::VerifySent);
  EXPECT_TRUE(out.events.empty());
}

struct ClampCase {
  std::uint32_t mtu, window, channels;
  std::uint32_t want_mtu, want_window, want_channels;
};

TEST(EnetReceive, VerifyConnectClampsTheClientsValues) {
  // The first row lies below the limits, the second above them and the third inside, where the
  // values pass unchanged: the MTU is held to 576 to 900, the window to 4096 to 65536 and the
  // channels to 1 to 48.
  const ClampCase cases[] = {
      {400, 1000, 0, 576, 4096, 1},
      {1400, 1000000, 255, 900, 65536, 48},
      {700, 8192, 3, 700, 8192, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    Link l;
    auto out = l.receive(datagram({connect_command(good_data, c.mtu, c.window, c.channels)}));
    const auto& reply = out.datagrams.at(0);
    // Reads a 32-bit value at an offset into the reply; 12 is where VERIFY_CONNECT starts, and its
    // MTU is 8 bytes further on.
    auto word = [&](std::size_t at) { return core::get_be32(&reply[at]); };
    EXPECT_EQ(word(12 + 8), c.want_mtu);
    EXPECT_EQ(word(12 + 12), c.want_window);
    EXPECT_EQ(word(12 + 16), c.want_channels);
  }
}

TEST(EnetReceive, WrongConnectDataDisconnectsAndForgetsThePeer) {
  Link l;
  auto out = l.receive(datagram({connect_command(0xBAD)}));
  ASSERT_EQ(out.events.size(), 1u);
  auto* wrong = std::get_if<PeerEvent::WrongConnectData>(&out.events[0].value);
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(wrong->data, 0xBADu);
  ASSERT_EQ(out.datagrams.size(), 2u);
  // DISCONNECT first, then the acknowledgement of the CONNECT in its own datagram.
  EXPECT_EQ(Bytes(out.datagrams[0].begin() + 4, out.datagrams[0].end()), (Bytes{0x04, 0xFF, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(out.datagrams[1].size(), 12u);
  EXPECT_EQ(out.datagrams[1][4], 0x01);
  // Nothing of the refused peer is kept, so the link has no peer when the call returns.
  EXPECT_FALSE(l.link.peer.has_value());
}

TEST(EnetReceive, RepeatedConnectRepeatsVerifyUntilConnected) {
  Link l;
  auto first = l.receive(datagram({connect_command(good_data)}));
  auto second = l.receive(datagram({connect_command(good_data)}));
  // The clock has not moved, so even the sent time agrees. Equal bytes mean that the repeat reuses
  // the same ids and the same sequence instead of starting a second handshake.
  EXPECT_EQ(first.datagrams, second.datagrams);
  l.receive(datagram({ack_command(0xFF, 1)}, l.word()));
  auto third = l.receive(datagram({connect_command(good_data)}, l.word()));
  ASSERT_EQ(third.datagrams.size(), 1u);
  EXPECT_EQ(third.datagrams[0].size(), 12u);  // only the acknowledgement
}

TEST(EnetReceive, ReliablePacketsAreDeliveredInOrder) {
  Link l;
  l.connect();
  // Before the connection nothing is delivered; here 3 and 4 wait for 2.
  auto early = l.receive(datagram({reliable_command(3, {3}), reliable_command(4, {4})}, l.word()));
  EXPECT_TRUE(received_data(early).empty());
  // Waiting packets are acknowledged on arrival, 4 + 8 + 8 bytes, so the client need not send them
  // again while 2 is missing.
  EXPECT_EQ(early.datagrams.at(0).size(), 4u + 16);  // both acknowledged
  auto first = l.receive(datagram({reliable_command(1, {1})}, l.word()));
  EXPECT_EQ(received_data(first), (std::vector<Bytes>{{1}}));
  // 2 closes the gap, and the same call then delivers the stored 3 and 4 behind it.
  auto rest = l.receive(datagram({reliable_command(2, {2})}, l.word()));
  EXPECT_EQ(received_data(rest), (std::vector<Bytes>{{2}, {3}, {4}}));
  // 3 has been delivered already, so it is dropped. It still needs its acknowledgement: the client
  // may have missed the first one and would go on resending.
  auto stale = l.receive(datagram({reliable_command(3, {3})}, l.word()));
  EXPECT_TRUE(received_data(stale).empty());
  EXPECT_EQ(stale.datagrams.size(), 1u);  // still acknowledged
}

TEST(EnetReceive, ReliableBeforeConnectionIsAcknowledgedOnly) {
  Link l;
  l.receive(datagram({connect_command(good_data)}));
  // The peer is still in VerifySent here: the client's acknowledgement of VERIFY_CONNECT has not
  // come.
  auto out = l.receive(datagram({reliable_command(1, {9})}, l.word()));
  EXPECT_TRUE(received_data(out).empty());
  EXPECT_EQ(out.datagrams.size(), 1u);
}

TEST(EnetReceive, EarlyPacketsAreBounded) {
  Link l;
  l.connect();
  // Sequences 3 to 514 arrive while 1 and 2 are missing, so all 512 have to be stored.
  for (std::uint16_t s = 3; s < 3 + 512; ++s) l.receive(datagram({reliable_command(s, {1})}, l.word()));
  EXPECT_EQ(l.link.peer->channels[0].early.size(), 512u);
  // One more early packet does not grow the store, though a datagram still goes back.
  auto extra = l.receive(datagram({reliable_command(600, {1})}, l.word()));
  EXPECT_EQ(l.link.peer->channels[0].early.size(), 512u);
  EXPECT_EQ(extra.datagrams.size(), 1u);
}

TEST(EnetReceive, UnsequencedDataIsDeliveredWithoutOrdering) {
  Link l;
  l.connect();
  // Both commands are identical, sequence 0 included, and both are delivered: this path neither
  // orders packets nor removes duplicates.
  auto out = l.receive(datagram({unsequenced_command({7}), unsequenced_command({7})}, l.word()));
  EXPECT_EQ(received_data(out), (std::vector<Bytes>{{7}, {7}}));
}

TEST(EnetReceive, OnceConnectedOnlyTheAssignedIdsAreServed) {
  Link l;
  l.connect();
  const auto& peer = *l.link.peer;
  // Adding 1 modulo 4 gives a session id that differs and still fits its two bits.
  auto other_session = static_cast<std::uint16_t>(peer.assigned_peer_id | ((peer.incoming_session_id + 1) % 4) << 12);
  // Modulo 0x0FFF keeps the changed id off 0x0FFF itself, which would be served: 0x0FFE wraps to
  // 0.
  auto other_peer = static_cast<std::uint16_t>(((peer.assigned_peer_id + 1) % 0x0FFF) | peer.incoming_session_id << 12);
  for (std::uint16_t word : {other_session, other_peer}) {
    SCOPED_TRACE(word);
    // These datagrams carry sequence 1 on purpose. Had one of them been taken in, the valid packet
    // with sequence 1 sent after the loop would count as a repeat and not be delivered.
    auto ignored = l.receive(datagram({reliable_command(1, {1})}, word));
    EXPECT_TRUE(ignored.datagrams.empty());
    EXPECT_TRUE(ignored.events.empty());
  }
  // The id a client uses before it learnt its own is still served, whatever its session bits.
  auto served = l.receive(datagram({reliable_command(1, {1})}, 0x1FFF));
  EXPECT_EQ(received_data(served).size(), 1u);
  auto assigned = l.receive(datagram({reliable_command(2, {2})}, l.word()));
  EXPECT_EQ(received_data(assigned).size(), 1u);
}

// Every connection gets ids of its own: knowing a client's address and port is not enough to
// forge its datagrams.
TEST(EnetReceive, EachPeerIsHandedRandomIds) {
  std::set<std::uint16_t> words;
  for (int i = 0; i < 64; ++i) {
    Link l;
    auto out = l.receive(datagram({connect_command(good_data)}));
    const auto& peer = *l.link.peer;
    // 0x0FFF is kept for clients without an id, so it must not be handed out. That leaves 4095 ids
    // with 4 sessions each, the 16380 values counted below.
    EXPECT_LT(peer.assigned_peer_id, 0x0FFF);
    EXPECT_LT(peer.incoming_session_id, 4);
    EXPECT_LT(peer.outgoing_session_id, 4);
    ASSERT_EQ(out.datagrams.size(), 1u);
    // Byte 4 of VERIFY_CONNECT, after the 12 bytes of header and acknowledgement: the client is
    // told the same id the peer keeps.
    EXPECT_EQ(core::get_be16(&out.datagrams[0][12 + 4]), peer.assigned_peer_id);
    words.insert(l.word());
  }
  // 64 draws from 16380 values: a repeat or two at most, never a constant.
  EXPECT_GT(words.size(), 48u);
}

TEST(EnetReceive, ForeignSourcesAreIgnored) {
  Link l;
  l.receive(datagram({connect_command(good_data)}));
  auto before = l.link.last_heard;
  // The clock must move here, or a wrongly updated last_heard would equal the old one and go
  // unnoticed.
  l.now += 1s;
  auto other_ip = l.receive(datagram({connect_command(good_data)}), {asio::ip::make_address("127.0.0.2"), 40000});
  EXPECT_TRUE(other_ip.datagrams.empty());
  EXPECT_EQ(l.link.last_heard, before);
  // The right IP from another port counts as heard but is not served.
  auto other_port = l.receive(datagram({connect_command(good_data)}), {client.address(), 40001});
  EXPECT_TRUE(other_port.datagrams.empty());
  EXPECT_EQ(l.link.last_heard, l.now);
}

TEST(EnetReceive, MalformedCommandsEndParsing) {
  Link l;
  l.connect();
  // The command number is in the low four bits: 0, 13 and 15 here, none of them a command the host
  // knows. An unknown command has no known size, so the next one cannot be found and the valid
  // packet behind it is not acknowledged either.
  for (std::uint8_t number : {0x00, 0x8D, 0x8F}) {
    SCOPED_TRACE(int(number));
    Bytes bad{number, 0, 0, 1, 0, 0, 0, 0};
    auto out = l.receive(datagram({bad, reliable_command(1, {1})}, l.word()));
    EXPECT_TRUE(out.datagrams.empty());
  }
  // Data running past the end: neither acted upon nor acknowledged.
  auto command = reliable_command(1, {1, 2, 3});
  // Byte 5 is the low byte of the data length, so the command now claims 9 bytes where only 3
  // follow.
  command[5] = 9;
  auto out = l.receive(datagram({command}, l.word()));
  EXPECT_TRUE(out.datagrams.empty());
  EXPECT_TRUE(out.events.empty());
}

TEST(EnetReceive, DisconnectEndsThePeer) {
  Link l;
  l.connect();
  // Command 4 with the acknowledgement flag, on the connection's channel. CONNECT took sequence 1
  // there, so this one has 2.
  Bytes disconnect{0x84, 0xFF, 0, 2, 0, 0, 0, 0};
  auto out = l.receive(datagram({disconnect, reliable_command(1, {1})}, l.word()));
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PeerEvent::Disconnected>(out.events[0].value));
  EXPECT_FALSE(l.link.peer.has_value());
  ASSERT_EQ(out.datagrams.size(), 1u);
  EXPECT_EQ(out.datagrams[0].size(), 4u + 16);  // both commands acknowledged, nothing delivered
}

// A DISCONNECT counts only from the connected peer: its address and port, and the peer id and
// session id VERIFY_CONNECT gave it.
enum class Ids { Assigned, OtherSession, OtherPeer, Connecting, ConnectingWithSession };

// Turns a case's choice of ids into a header word. It needs the peer as it is now, since the ids
// are random and differ from one Link to the next.
std::uint16_t peer_word(Ids ids, const EnetPeer& peer) {
  switch (ids) {
    case Ids::Assigned: return Link::assigned_word(peer);
    case Ids::OtherSession:
      return static_cast<std::uint16_t>(peer.assigned_peer_id | ((peer.incoming_session_id + 1) % 4) << 12);
    case Ids::OtherPeer:
      return static_cast<std::uint16_t>(((peer.assigned_peer_id + 1) % 0x0FFF) | peer.incoming_session_id << 12);
    case Ids::Connecting: return 0x0FFF;
    case Ids::ConnectingWithSession: return 0x1FFF;
  }
  // No enumerator gets here; the line gives the function a value on every path.
  return 0;
}

// A DISCONNECT sent by someone other than the connected peer: the stage the real client had
// reached, the ids the stranger uses and the port it sends from. The address is always the
// client's own.
struct StrangerCase {
  const char* name;
  EnetPeerState stage;  // how far the real client got first
  Ids ids;
  std::uint16_t port;
};

TEST(EnetReceive, OnlyTheConnectedPeerCanDisconnect) {
  using enum EnetPeerState;
  // Serving data and obeying a DISCONNECT follow different rules: the word 0x1FFF gets reliable
  // data through in an earlier test, but may not end the connection here. Before Connected, even
  // the right ids from the right port are not enough.
  const StrangerCase cases[] = {
      {"before the connect, from the client's address", New, Ids::Connecting, client.port()},
      {"before the connect, with the ids to be assigned", New, Ids::Assigned, client.port()},
      {"before the connect, from another port", New, Ids::Assigned, 40001},
      {"during the handshake, from the client's address", VerifySent, Ids::Connecting, client.port()},
      {"after the connect, from another port", Connected, Ids::Assigned, 40001},
      {"after the connect, a wrong session id", Connected, Ids::OtherSession, client.port()},
      {"after the connect, the connecting peer id with a session id", Connected, Ids::ConnectingWithSession,
       client.port()},
      {"after the connect, the connecting peer id", Connected, Ids::Connecting, client.port()},
      {"after the connect, another peer id", Connected, Ids::OtherPeer, client.port()},
  };
  const Bytes disconnect{0x84, 0xFF, 0, 2, 0, 0, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    // Brings the real client to the stage of the case; for New nothing is sent and the peer stays
    // as it was made.
    if (c.stage == VerifySent) l.receive(datagram({connect_command(good_data)}));
    if (c.stage == Connected) l.connect();
    auto out = l.receive(datagram({disconnect}, peer_word(c.ids, *l.link.peer)), {client.address(), c.port});
    EXPECT_TRUE(out.events.empty());
    ASSERT_TRUE(l.link.peer.has_value());
    EXPECT_EQ(l.link.peer->state, c.stage);
    // Nothing was pinned by the stranger: the real client connects from its own port, and its
    // own DISCONNECT ends the peer.
    EXPECT_EQ(l.link.peer_address.has_value(), c.stage != New);
    // Completes the handshake, because the real DISCONNECT below counts only once the peer is
    // Connected.
    if (c.stage == VerifySent) l.receive(datagram({ack_command(0xFF, 1)}, l.word()));
    if (c.stage == New) l.connect();
    EXPECT_EQ(l.link.peer_address, client);
    // The same bytes as the stranger's, so only the sender, the ids and the state make the
    // difference.
    auto real = l.receive(datagram({disconnect}, l.word()));
    ASSERT_EQ(real.events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<PeerEvent::Disconnected>(real.events[0].value));
  }
}

TEST(EnetSend, ReliableMessagesAreResentThirteenTimesThenForgotten) {
  Link l;
  l.connect();
  // Returns the finished datagram and keeps the message in resend_queue until it is acknowledged
  // or given up.
  auto first = enet_send_reliable(*l.link.peer, Bytes{0xAB}, l.now);
  EXPECT_EQ(Bytes(first.begin() + 4, first.end()), (Bytes{0x86, 0x00, 0x00, 0x01, 0x00, 0x01, 0xAB}));
  EnetTimings timings;
  // Puts pings out of reach, so that the datagrams counted below are resends and nothing else.
  timings.ping_every = 1h;
  // Starts at 1 to count the first send above.
  int sends = 1;
  // 40 steps of 500 ms cover 20 seconds, twice the silence that ends a peer in the timeout test.
  // That is why last_receive is moved along in each step.
  for (int tick = 0; tick < 40; ++tick) {
    l.now += 500ms;
    l.link.peer->last_receive = l.now;  // the client keeps talking, just never acknowledges
    for (const auto& d : enet_service(l.link, l.now, timings).datagrams) {
      // Compared from byte 4 on, because the header carries the sent time, which changes with each
      // resend.
      EXPECT_EQ(Bytes(d.begin() + 4, d.end()), Bytes(first.begin() + 4, first.end()));
      ++sends;
    }
  }
  // 13 sends in all, so the message is repeated 12 times after the first.
  EXPECT_EQ(sends, 13);
  EXPECT_TRUE(l.link.peer->resend_queue.empty());
  // Giving up on a message drops only that message; the connection stays up.
  EXPECT_EQ(l.link.peer->state, EnetPeerState::Connected);
}

TEST(EnetSend, AcknowledgedMessagesAreNotResent) {
  Link l;
  l.connect();
  enet_send_reliable(*l.link.peer, Bytes{1}, l.now);
  enet_send_reliable(*l.link.peer, Bytes{2}, l.now);
  // Matched by channel and sequence, so it removes the first message and leaves the second
  // waiting.
  l.receive(datagram({ack_command(0, 1)}, l.word()));
  ASSERT_EQ(l.link.peer->resend_queue.size(), 1u);
  EXPECT_EQ(l.link.peer->resend_queue.front().sequence, 2);
}

TEST(EnetService, PingsWhileConnectedAndTimesOutAfterSilence) {
  Link l;
  l.connect();
  EnetTimings timings;
  l.now += 500ms;
  auto out = enet_service(l.link, l.now, timings);
  ASSERT_EQ(out.datagrams.size(), 1u);
  EXPECT_EQ(Bytes(out.datagrams[0].begin() + 4, out.datagrams[0].end()), (Bytes{0x85, 0xFF, 0x00, 0x01}));
  // The client was last heard 9.5 seconds ago, which is still allowed. The 500 ms added below make
  // it 10 seconds and end the peer.
  l.now += 9s;
  EXPECT_TRUE(enet_service(l.link, l.now, timings).events.empty());
  l.now += 500ms;
  auto timed_out = enet_service(l.link, l.now, timings);
  ASSERT_EQ(timed_out.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PeerEvent::TimedOut>(timed_out.events[0].value));
  EXPECT_FALSE(l.link.peer.has_value());
}

TEST(EnetService, AFreshPeerTimesOutTooAndAClockGoingBackIsNoSilence) {
  Link l;
  EnetTimings timings;
  // A time before the peer was made gives a negative silence, which must not be taken for a very
  // long one.
  EXPECT_TRUE(enet_service(l.link, l.now - 1h, timings).events.empty());
  // Nothing was ever received, so the silence is counted from the creation of the peer.
  EXPECT_EQ(enet_service(l.link, l.now + 10s, timings).events.size(), 1u);
}

TEST(EnetHeader, SentTimeWrapsAfter65535Milliseconds) {
  auto epoch = Clock::now();
  auto peer = enet_peer_new(1, epoch);
  // 0x1234 is cut to 0x234, so the 1 cannot spill into the session bits.
  peer.client_peer_id = 0x1234;  // only twelve bits are written
  peer.outgoing_session_id = 2;
  auto at = [&](std::chrono::milliseconds ms) { return enet_packet_header(peer, epoch + ms); };
  // 0xA2 is the sent-time flag 0x80, session 2 shifted to 0x20 and the upper four bits of the peer
  // id, 0x2.
  EXPECT_EQ(at(0ms), (std::array<std::uint8_t, 4>{0xA2, 0x34, 0x00, 0x00}));
  EXPECT_EQ(at(65535ms), (std::array<std::uint8_t, 4>{0xA2, 0x34, 0xFF, 0xFF}));
  // 65541 ms is 5 after the 16-bit wrap.
  EXPECT_EQ(at(65536ms + 5ms), (std::array<std::uint8_t, 4>{0xA2, 0x34, 0x00, 0x05}));
  // A time before the epoch is sent as 0; a wrapped -1000 would be 0xFC18 and end in 0x18.
  EXPECT_EQ(enet_packet_header(peer, epoch - 1s)[3], 0x00);
}

}  // namespace
}  // namespace larkspool::stream_host
