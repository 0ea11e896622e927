// Learning a stream's destination from the client's pings.
#include "stream-host/session/runtime/media_address.h"

#include <algorithm>

#include "stream-contract/stream_shared.h"

namespace larkspool::stream_host {

// Decides from the facts and one datagram alone, keeping no state: first the sender's IP must be
// the client's, then the bytes must be a ping, then the address must differ from the one already
// learnt. Repeated pings from one address therefore yield nothing after the first, provided the
// caller stores each result in the facts.
std::optional<LearntMediaAddress> learn_media_address(const MediaAddressFacts& facts,
                                                      const asio::ip::udp::endpoint& from,
                                                      std::span<const std::uint8_t> bytes) {
  // Media destinations only ever come from the launching client.
  std::optional<asio::ip::address> client_ip = facts.client_ip;
  if (!client_ip && facts.control_connected && facts.control_peer) client_ip = facts.control_peer->address();
  if (!client_ip || *client_ip != from.address()) return std::nullopt;

  const auto& payload = facts.ping_payload;
  // A prefix match: with a payload of 16 characters, a 20-byte datagram starting with them counts
  // and a 15-byte one does not.
  bool ping = bytes.size() >= payload.size() &&
              std::equal(payload.begin(), payload.end(), bytes.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  if (!ping && bytes.size() == 4 && std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) == "PING" &&
      facts.control_peer && facts.control_peer->address() == from.address()) {
    ping = true;
  }
  if (!ping) return std::nullopt;
  if (facts.destination && stream_contract::same_socket_address(*facts.destination, from)) return std::nullopt;

  LearntMediaAddress learnt{from};
  learnt.shared_socket = !facts.shared_socket_reported && facts.other_destination &&
                         stream_contract::same_socket_address(from, *facts.other_destination);
  return learnt;
}

}  // namespace larkspool::stream_host
