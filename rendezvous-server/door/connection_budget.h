// The places the rendezvous server keeps for each kind of connection, over the server and per
// address, and the failed proofs each address may cause. Runs on the server's one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include <asio/ip/address.hpp>

#include "rendezvous-server/door/fair_places.h"
#include "rendezvous-server/server_limits.h"

namespace larkspool::rendezvous_server {

enum class PeerKind { unproven, pc, caller };

class ConnectionBudget {
 public:
  using Holder = FairPlaces::Holder;
  // Admitted when `why` is empty; then `displaced`, when set, lost its place to it and is to be
  // closed (it counts as a connection until it is released).
  struct Outcome {
    std::string why;
    Holder displaced = nullptr;
    bool gone = false;  // refused: it had already lost its place and is being closed
  };

  // `limits`: fitted to the machine (ServerLimits::fitted), every bound set.
  explicit ConnectionBudget(const ServerLimits& limits);

  // An unproven place for a new connection from `address`.
  Outcome admit(Holder holder, const asio::ip::address& address);
  // Moves a connection from its unproven place to one of `to`, a PC's place ranked `rank` (lower
  // ranks are kept ahead). Refused, it keeps its unproven place.
  Outcome promote(Holder holder, PeerKind to, std::uint64_t rank = 0);
  void release(Holder holder);

  // A proof from `address` failed at `now`: it counts against the budgets of its address and of
  // its block. A proof that holds counts against nothing.
  void proof_failed(const asio::ip::address& address, std::chrono::steady_clock::time_point now);
  // Why a proof from `address` at `now` would be refused unchecked (its address or its block spent
  // its budget of failed proofs); empty when it would be checked.
  std::string proof_refusal(const asio::ip::address& address, std::chrono::steady_clock::time_point now) const;

  std::size_t total() const { return total_; }

 private:
  using Counts = std::array<std::size_t, 3>;
  struct Entry {
    asio::ip::address address;  // as the peer's socket gives it
    asio::ip::address budget;   // as the per-address bounds count it
    PeerKind kind = PeerKind::unproven;
    bool placed = true;  // false once another took its place
  };
  struct Proofs {
    std::chrono::steady_clock::time_point start;
    std::size_t failed = 0;
  };
  std::size_t max_per_address_of(PeerKind kind) const;
  FairPlaces* places_of(PeerKind kind);
  void unplace(Holder holder);

  const ServerLimits& limits_;
  std::size_t total_ = 0;
  std::unordered_map<Holder, Entry> entries_;
  std::map<asio::ip::address, Counts> by_address_;
  FairPlaces unproven_;
  FairPlaces pcs_;
  std::uint64_t arrivals_ = 0;
  // Failed proofs, kept past the connections that caused them, so closing and connecting again
  // earns nothing.
  std::map<asio::ip::address, Proofs> proofs_;
  std::map<asio::ip::address, Proofs> block_proofs_;  // by IPv4 /24 and IPv6 /48
  std::chrono::steady_clock::time_point last_sweep_{};
};

}  // namespace larkspool::rendezvous_server
