// The relay's port map; each operation takes its lock for a short copy or change.
#include "stream-host/state/running/relay_map.h"

namespace larkspool::stream_host {

void relay_map_insert(RelayMap& relays, std::uint16_t local_port, asio::ip::address remote) {
  relays.ports.with([&](auto& map) { map.insert_or_assign(local_port, remote); });
}

void relay_map_remove(RelayMap& relays, std::uint16_t local_port) {
  relays.ports.with([&](auto& map) { map.erase(local_port); });
}

ResolvedPeer resolve_peer(RelayMap& relays, std::optional<asio::ip::tcp::endpoint> peer) {
  if (!peer || !peer->address().is_loopback()) return ResolvedPeer{peer, false};
  auto remote = relays.ports.with([&](auto& map) -> std::optional<asio::ip::address> {
    auto found = map.find(peer->port());
    if (found == map.end()) return std::nullopt;
    return found->second;
  });
  if (!remote || !*remote) return ResolvedPeer{peer, false};
  // The loopback connection's port, not the remote's: that is the key the relay registered.
  return ResolvedPeer{asio::ip::tcp::endpoint(**remote, peer->port()), true};
}

std::optional<asio::ip::tcp::endpoint> resolve_relayed_peer(RelayMap& relays,
                                                            std::optional<asio::ip::tcp::endpoint> peer) {
  return resolve_peer(relays, peer).endpoint;
}

}  // namespace larkspool::stream_host
