// Where a stream's media goes: learnt from the pings the launching client sends to the media
// sockets, so the host answers the address the client's packets come from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace larkspool::stream_host {

// What the runtime knows of the session when a datagram reaches one media socket.
struct MediaAddressFacts {
  std::optional<asio::ip::address> client_ip;                // from the launch, when it carried one
  bool control_connected = false;                            // the control peer has connected
  std::optional<asio::ip::udp::endpoint> control_peer;       // where the control peer speaks from
  std::string_view ping_payload;                             // this stream's, from the RTSP answer
  std::optional<asio::ip::udp::endpoint> destination;        // this stream's, as learnt so far
  std::optional<asio::ip::udp::endpoint> other_destination;  // the other stream's
  bool shared_socket_reported = false;
};

struct LearntMediaAddress {
  asio::ip::udp::endpoint destination;
  // Video and audio now go to one socket, and that has not been said yet in this session.
  bool shared_socket = false;
};

// The stream's new destination when `bytes` from `from` is a ping of the launching client that
// moves it; none when the datagram is no such ping or the destination stays. The client is known
// by its launch address or, when the launch carried none, by its connected control peer. A ping
// starts with the stream's payload; a bare "PING" counts only from the control peer's address.
std::optional<LearntMediaAddress> learn_media_address(const MediaAddressFacts& facts,
                                                      const asio::ip::udp::endpoint& from,
                                                      std::span<const std::uint8_t> bytes);

}  // namespace larkspool::stream_host
