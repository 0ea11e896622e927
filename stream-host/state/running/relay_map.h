// The phones behind the rendezvous relay: the loopback port of each relay channel and the
// remote address the rendezvous server named for it. The relay writes it; the services read it.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "core/locked.h"

namespace larkspool::stream_host {

struct RelayMap {
  core::Locked<std::unordered_map<std::uint16_t, asio::ip::address>> ports;
};

void relay_map_insert(RelayMap& relays, std::uint16_t local_port, asio::ip::address remote);
void relay_map_remove(RelayMap& relays, std::uint16_t local_port);

// A peer as the services judge it: the phone behind a relay channel, or the socket's own peer.
struct ResolvedPeer {
  std::optional<asio::ip::tcp::endpoint> endpoint;
  // Came through a relay channel. Its address is the rendezvous server's unchecked word, so it
  // is shown and logged but never taken for a home-network peer.
  bool relayed = false;
};
ResolvedPeer resolve_peer(RelayMap& relays, std::optional<asio::ip::tcp::endpoint> peer);

// For a loopback peer whose port the relay registered: the real remote IP with the same port.
// Anything else comes back unchanged.
std::optional<asio::ip::tcp::endpoint> resolve_relayed_peer(RelayMap& relays,
                                                            std::optional<asio::ip::tcp::endpoint> peer);

}  // namespace larkspool::stream_host
