// The places the rendezvous server keeps for each kind of connection, over the server and per
// address, and the proof checks each address may ask for. Runs on the server's one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include <asio/ip/address.hpp>

#include "rendezvous-server/server_limits.h"

namespace larkspool::rendezvous_server {

enum class PeerKind { unproven, pc, caller };

// What a peer is counted by: an IPv4 address as it is (a v4-mapped IPv6 address as its IPv4),
// an IPv6 address by its /64.
asio::ip::address budget_address(const asio::ip::address& address);

class ConnectionBudget {
 public:
  // `max_connections`: the server-wide bound, which the descriptor limit may have lowered.
  ConnectionBudget(const ServerLimits& limits, std::size_t max_connections);

  // An unproven place for a new connection from `address` (a budget address); otherwise why not.
  std::string admit(const asio::ip::address& address);
  // Moves a connection from an unproven place to one of `to`; otherwise why not, and it keeps its
  // unproven place.
  std::string promote(const asio::ip::address& address, PeerKind to);
  void release(const asio::ip::address& address, PeerKind kind);

  // One proof check for `address` at `now`; otherwise why not.
  std::string spend_proof(const asio::ip::address& address, std::chrono::steady_clock::time_point now);

  std::size_t total() const { return total_; }
  std::size_t max_connections() const { return max_connections_; }

 private:
  using Counts = std::array<std::size_t, 3>;
  struct Proofs {
    std::chrono::steady_clock::time_point start;
    std::size_t spent = 0;
  };
  std::size_t max_of(PeerKind kind) const;
  std::size_t max_per_address_of(PeerKind kind) const;

  const ServerLimits& limits_;
  std::size_t max_connections_;
  std::size_t total_ = 0;
  Counts by_kind_{};
  std::map<asio::ip::address, Counts> by_address_;
  // Kept past the connections that spent them, so closing and connecting again earns nothing.
  std::map<asio::ip::address, Proofs> proofs_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

}  // namespace larkspool::rendezvous_server
