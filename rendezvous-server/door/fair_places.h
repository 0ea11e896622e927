// The places of one kind over the whole server, shared fairly when they run out. A party may hold
// many addresses, so each place is counted twice: by the wide block around its address (an IPv4
// /24, an IPv6 /48) and by its budget address (an IPv4 address, an IPv6 /64). When every place is
// held, a newcomer takes the place of a holder of the busiest block, busiest address within it,
// when that leaves the two more even than before; where they would stay as even, the one whose
// rank says it gives way first loses. No block is refused a place for its size while places are
// free (a carrier NAT's pool or a campus may be one block): blocks only decide who gives way when
// the server is full. Runs on the server's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include <asio/ip/address.hpp>

namespace larkspool::rendezvous_server {

// What a peer is counted by: an IPv4 address as it is (a v4-mapped IPv6 address as its IPv4), an
// IPv6 address by its /64.
asio::ip::address budget_address(const asio::ip::address& address);
// The block around it that one party often holds whole: an IPv4 /24, an IPv6 /48.
asio::ip::address wide_address(const asio::ip::address& address);

class FairPlaces {
 public:
  using Holder = const void*;
  // What a take did: nothing (refused), a free place, or the place of `displaced`.
  struct Taken {
    bool taken = false;
    Holder displaced = nullptr;
  };

  explicit FairPlaces(std::size_t places) : places_(places) {}

  // A place for `holder` from `address`; a higher `rank` gives way before a lower one.
  Taken take(Holder holder, const asio::ip::address& address, std::uint64_t rank);
  // Gives the holder's place back; nothing when it holds none.
  void release(Holder holder);

  std::size_t size() const { return holders_.size(); }
  std::size_t places() const { return places_; }

 private:
  using Ranked = std::pair<std::uint64_t, Holder>;
  // Ordered by count, then by the highest rank inside: the last is the one to give way first.
  using Weight = std::tuple<std::size_t, std::uint64_t, asio::ip::address>;
  struct Address {
    std::set<Ranked> holders;
  };
  struct Block {
    std::set<Ranked> holders;
    std::map<asio::ip::address, Address> addresses;
    std::set<Weight> by_weight;
  };
  struct Held {
    asio::ip::address address;
    asio::ip::address wide;
    std::uint64_t rank;
  };
  static Weight weight_of(const asio::ip::address& key, const std::set<Ranked>& holders);
  void insert(Holder holder, const Held& held);
  void erase(Holder holder, const Held& held);

  std::size_t places_;
  std::unordered_map<Holder, Held> holders_;
  std::map<asio::ip::address, Block> blocks_;
  std::set<Weight> by_weight_;
};

}  // namespace larkspool::rendezvous_server
