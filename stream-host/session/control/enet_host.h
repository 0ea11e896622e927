// The host side of the control channel's ENet subset, with exactly one peer: the handshake,
// acknowledgements, in-order reliable delivery per channel, resends, pings and the peer's
// time-out. Pure functions of the peer state and the current instant; the runtime does the I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "core/bytes.h"

namespace larkspool::stream_host {

using EnetClock = std::chrono::steady_clock;

constexpr std::size_t enet_channel_count = 48;
constexpr std::size_t enet_max_early_packets = 512;
constexpr std::size_t enet_receive_buffer = 4096;

// Command numbers (low four bits of the command byte).
enum class EnetCommand : std::uint8_t {
  Acknowledge = 1,
  Connect = 2,
  VerifyConnect = 3,
  Disconnect = 4,
  Ping = 5,
  SendReliable = 6,
  SendUnreliable = 7,
  SendFragment = 8,
  SendUnsequenced = 9,
  BandwidthLimit = 10,
  ThrottleConfigure = 11,
  SendUnreliableFragment = 12,
};
constexpr std::uint8_t enet_flag_acknowledge = 0x80;

// The peer's clocks; tests shorten them.
struct EnetTimings {
  std::chrono::milliseconds resend_after{500};
  std::uint32_t max_resends = 12;
  std::chrono::milliseconds ping_every{500};
  std::chrono::milliseconds peer_timeout{10000};
};

struct EnetChannel {
  std::map<std::uint16_t, Bytes> early;  // reliable packets that came before their turn
  std::uint16_t next_expected = 1;
};

struct PendingReliable {
  Bytes datagram;  // as first sent, header included
  EnetClock::time_point last_send;
  std::uint32_t resend_count = 0;
  std::uint16_t sequence = 0;
  std::uint8_t channel = 0;
};

enum class EnetPeerState : std::uint8_t { New = 0, VerifySent = 1, Connected = 2 };

struct EnetPeer {
  std::array<std::uint16_t, enet_channel_count> outgoing_sequence{};
  std::array<EnetChannel, enet_channel_count> channels{};
  std::deque<PendingReliable> resend_queue;
  EnetClock::time_point last_receive;
  EnetClock::time_point last_ping;
  EnetClock::time_point epoch;  // base of every sent time the host writes
  std::uint32_t expected_connect_data = 0;
  std::uint32_t connect_id = 0;
  std::uint16_t client_peer_id = 0;
  // What VERIFY_CONNECT hands the client, drawn anew for every peer: the client writes the peer id
  // and the incoming session id into every header, so forging its datagrams takes more than its
  // address and port. The outgoing session id goes into the host's own headers.
  std::uint16_t assigned_peer_id = 0;    // 0..0x0FFE; 0x0FFF means "no peer yet"
  std::uint8_t incoming_session_id = 0;  // 0..3
  std::uint8_t outgoing_session_id = 0;  // 0..3
  std::uint16_t verify_sequence = 1;
  EnetPeerState state = EnetPeerState::New;
};

struct PeerEvent {
  struct Connected {};
  struct Received {
    Bytes data;
    bool reliable = false;
    std::uint8_t channel = 0;
  };
  struct Disconnected {};
  struct TimedOut {};
  struct WrongConnectData {
    std::uint32_t data = 0;
  };
  std::variant<Connected, Received, Disconnected, TimedOut, WrongConnectData> value;
};

// The control side of a session: the peer (absent when none), the IP the session expects its
// client at, and the client's socket address once its CONNECT was accepted.
struct EnetLink {
  std::optional<EnetPeer> peer;
  std::optional<asio::ip::address> expected_ip;  // none: any
  std::optional<asio::ip::udp::endpoint> peer_address;
  std::uint32_t connect_data = 0;
  EnetClock::time_point last_heard;  // the runtime's silence timer
};

struct EnetOutput {
  std::vector<Bytes> datagrams;
  std::vector<PeerEvent> events;
};

// A peer in state new whose three instants are now, with random ids to assign.
EnetPeer enet_peer_new(std::uint32_t connect_data, EnetClock::time_point now);

// The header of every datagram the host sends: the client's peer id with the host's outgoing
// session id and the sent-time flag, then the milliseconds since the peer's epoch, truncated to 16
// bits.
std::array<std::uint8_t, 4> enet_packet_header(const EnetPeer& peer, EnetClock::time_point now);

Bytes concat_bytes(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

// One SEND_RELIABLE on channel 0 carrying `data`; a copy waits in the resend queue until the
// client acknowledges it.
Bytes enet_send_reliable(EnetPeer& peer, std::span<const std::uint8_t> data, EnetClock::time_point now);

// The header followed by DISCONNECT (04 FF 00 01 00 00 00 00).
Bytes enet_disconnect_datagram(const EnetPeer& peer, EnetClock::time_point now);

// One datagram from the control socket. The returned datagrams go back to `source`, in order;
// the events follow the order in which their commands were acted upon. Once the client's CONNECT
// was accepted, a datagram that names a peer must name the peer id and session id VERIFY_CONNECT
// gave; a DISCONNECT counts only from the connected peer under those ids, from its address and port.
EnetOutput enet_receive(EnetLink& link, std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& source,
                        EnetClock::time_point now);

// The periodic step: the peer's time-out, resends and pings. The datagrams go to the peer address.
EnetOutput enet_service(EnetLink& link, EnetClock::time_point now, const EnetTimings& timings = {});

}  // namespace larkspool::stream_host
