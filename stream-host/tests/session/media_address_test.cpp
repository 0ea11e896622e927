/*
 * Feeds learn_media_address one datagram per table row, together with the session facts known at
 * that moment, and checks whether a destination is learnt and whether the socket is reported as
 * shared. Each row builds its own facts, sender endpoint and byte view, so no state passes between
 * rows and their order carries no meaning. Everything is passed in as values; no socket is opened.
 */
#include "stream-host/session/runtime/media_address.h"

#include <string>

#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// Rows vary this by one character at the end: the first 15 characters alone, or a different last
// one, must both be refused.
constexpr std::string_view payload = "0123456789ABCDEF";
// Every datagram comes from this port, so a row's destination of 5000 is the sender itself and
// 5001 is another port.
constexpr std::uint16_t from_port = 5000;

// Rows fill this by position, so a field inserted in the middle shifts the values after it in
// every row.
struct Case {
  const char* name;
  std::optional<const char*> client_ip;            // from the launch
  bool connected;                                  // the control peer has connected
  std::optional<const char*> control_peer;         // its address, port 6000
  std::optional<std::uint16_t> destination;        // this stream's, on the sender's address
  std::optional<std::uint16_t> other_destination;  // the other stream's, on the sender's address
  bool reported;
  const char* from;
  // Length matters: the payload may be followed by more bytes, but PINGS is not taken as PING.
  std::string bytes;
  bool learnt;
  // Checked only in rows that learn an address.
  bool shared;
};

const Case cases[] = {
    {"ping from the launch address",
     "127.0.0.1",
     false,
     {},
     {},
     {},
     false,
     "127.0.0.1",
     std::string(payload),
     true,
     false},
    {"the payload starts a longer datagram",
     "127.0.0.1",
     false,
     {},
     {},
     {},
     false,
     "127.0.0.1",
     std::string(payload) + "tail",
     true,
     false},
    {"a cut payload",
     "127.0.0.1",
     false,
     {},
     {},
     {},
     false,
     "127.0.0.1",
     std::string(payload.substr(0, 15)),
     false,
     false},
    {"another payload", "127.0.0.1", false, {}, {}, {}, false, "127.0.0.1", "0123456789ABCDEE", false, false},
    {"another address", "127.0.0.1", false, {}, {}, {}, false, "127.0.0.2", std::string(payload), false, false},
    {"a mapped address is another address",
     "127.0.0.1",
     false,
     {},
     {},
     {},
     false,
     "::ffff:127.0.0.1",
     std::string(payload),
     false,
     false},
    {"IPv6 launch address", "::1", false, {}, {}, {}, false, "::1", std::string(payload), true, false},
    {"no launch address, peer not yet connected",
     {},
     false,
     "127.0.0.1",
     {},
     {},
     false,
     "127.0.0.1",
     std::string(payload),
     false,
     false},
    {"no launch address, connected peer",
     {},
     true,
     "127.0.0.1",
     {},
     {},
     false,
     "127.0.0.1",
     std::string(payload),
     true,
     false},
    {"no launch address, peer elsewhere",
     {},
     true,
     "127.0.0.2",
     {},
     {},
     false,
     "127.0.0.1",
     std::string(payload),
     false,
     false},
    {"no launch address, no peer", {}, true, {}, {}, {}, false, "127.0.0.1", std::string(payload), false, false},
    {"bare PING from the peer's address",
     "127.0.0.1",
     false,
     "127.0.0.1",
     {},
     {},
     false,
     "127.0.0.1",
     "PING",
     true,
     false},
    {"bare PING without a peer", "127.0.0.1", false, {}, {}, {}, false, "127.0.0.1", "PING", false, false},
    {"bare PING, peer elsewhere", "127.0.0.1", true, "127.0.0.2", {}, {}, false, "127.0.0.1", "PING", false, false},
    {"PING with more after it", "127.0.0.1", false, "127.0.0.1", {}, {}, false, "127.0.0.1", "PINGS", false, false},
    {"the same destination again",
     "127.0.0.1",
     false,
     {},
     from_port,
     {},
     false,
     "127.0.0.1",
     std::string(payload),
     false,
     false},
    {"the destination moves", "127.0.0.1", false, {}, 5001, {}, false, "127.0.0.1", std::string(payload), true, false},
    {"video and audio from one socket",
     "127.0.0.1",
     false,
     {},
     {},
     from_port,
     false,
     "127.0.0.1",
     std::string(payload),
     true,
     true},
    {"one socket, said already",
     "127.0.0.1",
     false,
     {},
     {},
     from_port,
     true,
     "127.0.0.1",
     std::string(payload),
     true,
     false},
    {"the other stream on another port",
     "127.0.0.1",
     false,
     {},
     {},
     5001,
     false,
     "127.0.0.1",
     std::string(payload),
     true,
     false},
};

TEST(LearnMediaAddress, Table) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const udp::endpoint from(make_address(c.from), from_port);
    MediaAddressFacts facts;
    if (c.client_ip) facts.client_ip = make_address(*c.client_ip);
    facts.control_connected = c.connected;
    if (c.control_peer) facts.control_peer = udp::endpoint(make_address(*c.control_peer), 6000);
    facts.ping_payload = payload;
    if (c.destination) facts.destination = udp::endpoint(from.address(), *c.destination);
    if (c.other_destination) facts.other_destination = udp::endpoint(from.address(), *c.other_destination);
    facts.shared_socket_reported = c.reported;
    // Views the row's own string, which outlives the call.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());

    auto learnt = learn_media_address(facts, from, bytes);
    // A mismatch here leaves the whole test, so later rows do not run; the trace names the row.
    ASSERT_EQ(learnt.has_value(), c.learnt);
    if (!learnt) continue;
    // When the destination moves, this expects the sender's port 5000 in place of the earlier
    // 5001.
    EXPECT_EQ(learnt->destination, from);
    EXPECT_EQ(learnt->shared_socket, c.shared);
  }
}

}  // namespace
}  // namespace larkspool::stream_host
