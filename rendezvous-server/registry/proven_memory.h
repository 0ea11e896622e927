// The identities PCs have proven in the server's life, and when each first did: a PC that proved
// its identity before a crowd came keeps ahead of the crowd's newcomers when PC places run out.
// Bounded: one address keeps at most so many (a new one of its own takes the place of its longest
// unseen), and once full only an identity unseen for long gives way to a new one; an identity the
// memory has no room for ranks behind every remembered one. A remembered identity also has a budget
// of failed proofs of its own, which only proofs showing its certificate spend: a crowd that spends
// the budget of the PC's address or block never holds the PC out. Runs on the server's one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace larkspool::rendezvous_server {

class ProvenMemory {
 public:
  using Clock = std::chrono::steady_clock;
  // Ranks from here on are of identities the memory had no room for, newer behind older.
  static constexpr std::uint64_t unremembered = std::uint64_t{1} << 63;

  // Failed proofs that showed a remembered identity's certificate, counted within `window`: over
  // every address, and from the address it last registered from (its own, where only a party
  // sharing that very address could spend it).
  struct OwnProofs {
    std::size_t per_identity = 0;
    std::size_t from_its_address = 0;
    Clock::duration window{};
  };

  ProvenMemory(std::size_t capacity, std::size_t per_address, Clock::duration forget_after, OwnProofs own)
      : capacity_(capacity), per_address_(per_address), forget_after_(forget_after), own_(own) {}

  // The rank a place of `ident`, registering now from `address`, takes: its seniority when it is
  // remembered or there is room to remember it; past every remembered one otherwise. Lower ranks
  // are kept ahead of higher ones.
  std::uint64_t rank_for(std::string_view ident, const asio::ip::address& address, Clock::time_point now);
  // `ident` registered from `address`; remembered when rank_for found room.
  void registered(std::string_view ident, const asio::ip::address& address, Clock::time_point now);
  // A registered connection of `ident` left; it is seen until now.
  void left(std::string_view ident, Clock::time_point now);

  // Whether a proof of `ident` from `address` is still checked at `now` once the budgets of that
  // address and its block are spent: `ident` is remembered and its own budget is left, over every
  // address or from the address it last registered from.
  bool may_still_prove(std::string_view ident, const asio::ip::address& address, Clock::time_point now) const;
  // A proof from `address` showed the certificate of `ident` and failed.
  void proof_failed(std::string_view ident, const asio::ip::address& address, Clock::time_point now);

  std::size_t size() const { return by_ident_.size(); }
  bool remembers(std::string_view ident) const { return by_ident_.find(ident) != by_ident_.end(); }

 private:
  using Seen = std::pair<Clock::time_point, std::string>;
  struct Entry {
    std::uint64_t seniority = 0;
    asio::ip::address address;
    Clock::time_point last_seen{};
    std::size_t live = 0;            // registered connections now; a live identity is never forgotten
    asio::ip::address last_address;  // budget address of its latest registration
    // Its own failed proofs in the window that began at `failed_since`, and of them from
    // `last_address`.
    Clock::time_point failed_since{};
    std::size_t failed = 0;
    std::size_t failed_from_its_address = 0;
  };
  // Which entry a new identity from `address` would take the place of; end() when it needs none;
  // nullopt when there is no room.
  std::optional<std::map<std::string, Entry, std::less<>>::iterator> room_for(const asio::ip::address& address,
                                                                              Clock::time_point now);
  void forget(std::map<std::string, Entry, std::less<>>::iterator entry);

  std::size_t capacity_;
  std::size_t per_address_;
  Clock::duration forget_after_;
  OwnProofs own_;
  std::map<std::string, Entry, std::less<>> by_ident_;
  // Entries with no live connection, longest unseen first: over the whole memory and by address.
  std::set<Seen> idle_;
  std::map<asio::ip::address, std::set<Seen>> idle_by_address_;
  std::map<asio::ip::address, std::size_t> count_by_address_;
  std::uint64_t next_seniority_ = 0;
  std::uint64_t next_unremembered_ = unremembered;
};

}  // namespace larkspool::rendezvous_server
