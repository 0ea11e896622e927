// Places shared fairly between blocks and addresses.
#include "rendezvous-server/door/fair_places.h"

namespace larkspool::rendezvous_server {

namespace {

// Counts holders by wide block and by budget address, and when no place is free displaces one
// holder or refuses the newcomer. take follows the last entry of by_weight_ to a block, of its
// by_weight to an address, and of that address's holders to the one who would give way. Weights
// are derived from the holder sets, so they must be replaced whenever a set changes. holders_
// remembers what each holder was counted under, so release finds the same entries again.
asio::ip::address as_v4(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

// `address` with every bit past the first `bits` cleared.
asio::ip::address masked(const asio::ip::address& address, std::size_t bits) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // The test keeps the unsigned subtraction from wrapping. With `bits` 20, byte 2 keeps 4 bits
      // (0xFF00 >> 4 ends in 0xF0) and byte 3 keeps none and becomes 0.
      std::size_t kept = bits > i * 8 ? bits - i * 8 : 0;
      if (kept < 8) bytes[i] &= static_cast<unsigned char>(0xFF00 >> kept);
    }
    return asio::ip::address_v4(bytes);
  }
  auto bytes = address.to_v6().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::size_t kept = bits > i * 8 ? bits - i * 8 : 0;
    if (kept < 8) bytes[i] &= static_cast<unsigned char>(0xFF00 >> kept);
  }
  return asio::ip::address_v6(bytes);
}

}  // namespace

asio::ip::address budget_address(const asio::ip::address& address) {
  auto plain = as_v4(address);
  return plain.is_v4() ? plain : masked(plain, 64);
}

asio::ip::address wide_address(const asio::ip::address& address) {
  // Unmapped first: all v4-mapped addresses begin with the same 96 bits, so a /48 would put them
  // in one block.
  auto plain = as_v4(address);
  return masked(plain, plain.is_v4() ? 24 : 48);
}

FairPlaces::Weight FairPlaces::weight_of(const asio::ip::address& key, const std::set<Ranked>& holders) {
  // The key keeps two blocks of equal count and rank as separate entries.
  return {holders.size(), holders.empty() ? 0 : holders.rbegin()->first, key};
}

void FairPlaces::insert(Holder holder, const Held& held) {
  auto& block = blocks_[held.wide];
  auto& at = block.addresses[held.address];
  // Must come before the emplace, as the stored weight is found by recomputing it. An empty set is
  // a new block, with no weight stored.
  if (!block.holders.empty()) by_weight_.erase(weight_of(held.wide, block.holders));
  if (!at.holders.empty()) block.by_weight.erase(weight_of(held.address, at.holders));
  block.holders.emplace(held.rank, holder);
  at.holders.emplace(held.rank, holder);
  by_weight_.insert(weight_of(held.wide, block.holders));
  block.by_weight.insert(weight_of(held.address, at.holders));
  holders_.emplace(holder, held);
}

void FairPlaces::erase(Holder holder, const Held& held) {
  auto block_it = blocks_.find(held.wide);
  if (block_it == blocks_.end()) return;
  auto& block = block_it->second;
  auto at_it = block.addresses.find(held.address);
  if (at_it == block.addresses.end()) return;
  auto& at = at_it->second;
  by_weight_.erase(weight_of(held.wide, block.holders));
  block.by_weight.erase(weight_of(held.address, at.holders));
  block.holders.erase({held.rank, holder});
  at.holders.erase({held.rank, holder});
  if (at.holders.empty())
    block.addresses.erase(at_it);
  else
    block.by_weight.insert(weight_of(held.address, at.holders));
  // Emptied blocks and addresses go, so whatever a weight names has a holder for take to pick.
  if (block.holders.empty())
    blocks_.erase(block_it);
  else
    by_weight_.insert(weight_of(held.wide, block.holders));
}

FairPlaces::Taken FairPlaces::take(Holder holder, const asio::ip::address& address, std::uint64_t rank) {
  if (holders_.contains(holder)) return {true, nullptr};
  Held held{budget_address(address), wide_address(address), rank};
  if (holders_.size() < places_) {
    insert(holder, held);
    return {true, nullptr};
  }
  // Full with nobody holding: there are zero places.
  if (by_weight_.empty()) return {};
  const auto& [block_count, block_rank, block_key] = *by_weight_.rbegin();
  auto& block = blocks_.at(block_key);
  const auto& [address_count, address_rank, address_key] = *block.by_weight.rbegin();
  auto victim = *block.addresses.at(address_key).holders.rbegin();
  // The newcomer's counts once it holds the place, against the holder's now.
  std::size_t own_block = block_count;
  std::size_t own_address = address_count;
  if (held.wide != block_key) {
    own_block = 1;
    own_address = 1;
    if (auto found = blocks_.find(held.wide); found != blocks_.end()) {
      own_block += found->second.holders.size();
      auto there = found->second.addresses.find(held.address);
      if (there != found->second.addresses.end()) own_address += there->second.holders.size();
    }
  } else if (held.address != address_key) {
    auto there = block.addresses.find(held.address);
    own_address = (there == block.addresses.end() ? 0 : there->second.holders.size()) + 1;
  }
  auto theirs = std::pair(block_count, address_count);
  auto ours = std::pair(own_block, own_address);
  // Block counts compare first. A block of 5 against one of 3 gives 5 to 4 and displaces; against
  // one of 4 it is 5 to 5 and the address counts decide. Equal ranks refuse.
  if (!(theirs > ours || (theirs == ours && victim.first > rank))) return {};
  auto displaced = victim.second;
  // May erase the entries that the references above point into, so only copies are used from here
  // on.
  release(displaced);
  insert(holder, held);
  return {true, displaced};
}

void FairPlaces::release(Holder holder) {
  auto found = holders_.find(holder);
  if (found == holders_.end()) return;
  // A copy, since the next line destroys the entry.
  auto held = found->second;
  holders_.erase(found);
  erase(holder, held);
}

}  // namespace larkspool::rendezvous_server
