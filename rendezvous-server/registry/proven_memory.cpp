// Remembering proven identities within bounds.
#include "rendezvous-server/registry/proven_memory.h"

#include "rendezvous-server/door/fair_places.h"

namespace larkspool::rendezvous_server {

// Keeps a bounded set of proven identities, their ranks and their failed proofs. rank_for previews
// the rank that registered then stores, provided both get the same address and time and nothing
// changes in between. An entry sits in both idle indexes exactly while its `live` is 0, keyed by
// `last_seen`, so it must be taken out before that time changes.
std::optional<std::map<std::string, ProvenMemory::Entry, std::less<>>::iterator> ProvenMemory::room_for(
    const asio::ip::address& address, Clock::time_point now) {
  auto longest_unseen = [&](const std::set<Seen>& idle) { return by_ident_.find(idle.begin()->second); };
  // An address at its bound can only replace an idle entry of its own, however recently seen, even
  // when the whole memory has room.
  if (auto count = count_by_address_.find(address); count != count_by_address_.end() && count->second >= per_address_) {
    auto idle = idle_by_address_.find(address);
    if (idle == idle_by_address_.end() || idle->second.empty()) return std::nullopt;
    return longest_unseen(idle->second);
  }
  if (by_ident_.size() < capacity_) return by_ident_.end();
  // The set is ordered by time: when its first entry is too recent to forget, so are the others.
  if (!idle_.empty() && now - idle_.begin()->first >= forget_after_) return longest_unseen(idle_);
  return std::nullopt;
}

void ProvenMemory::forget(std::map<std::string, Entry, std::less<>>::iterator entry) {
  auto& [ident, held] = *entry;
  if (held.live == 0) {
    idle_.erase({held.last_seen, ident});
    auto idle = idle_by_address_.find(held.address);
    if (idle != idle_by_address_.end()) {
      idle->second.erase({held.last_seen, ident});
      if (idle->second.empty()) idle_by_address_.erase(idle);
    }
  }
  if (auto count = count_by_address_.find(held.address); count != count_by_address_.end() && --count->second == 0)
    count_by_address_.erase(count);
  // Last, because `ident` and `held` refer into this entry.
  by_ident_.erase(entry);
}

std::uint64_t ProvenMemory::rank_for(std::string_view ident, const asio::ip::address& address, Clock::time_point now) {
  if (auto found = by_ident_.find(ident); found != by_ident_.end()) return found->second.seniority;
  // The number is not used up here, so a registration refused afterwards leaves no gap.
  if (room_for(budget_address(address), now)) return next_seniority_;
  return next_unremembered_;
}

void ProvenMemory::registered(std::string_view ident, const asio::ip::address& address, Clock::time_point now) {
  if (auto found = by_ident_.find(ident); found != by_ident_.end()) {
    auto& held = found->second;
    if (held.live++ == 0) {
      idle_.erase({held.last_seen, found->first});
      auto idle = idle_by_address_.find(held.address);
      if (idle != idle_by_address_.end()) {
        idle->second.erase({held.last_seen, found->first});
        if (idle->second.empty()) idle_by_address_.erase(idle);
      }
    }
    held.last_seen = now;
    // Only `last_address` follows the PC; the entry stays counted under the address it was first
    // remembered from.
    held.last_address = budget_address(address);
    return;
  }
  auto key = budget_address(address);
  auto room = room_for(key, now);
  if (!room) {
    ++next_unremembered_;
    return;
  }
  if (*room != by_ident_.end()) forget(*room);
  by_ident_.emplace(std::string(ident), Entry{next_seniority_++, key, now, 1, key});
  ++count_by_address_[key];
}

void ProvenMemory::left(std::string_view ident, Clock::time_point now) {
  auto found = by_ident_.find(ident);
  // An identity that found no room has no entry, yet its connections leave through here too.
  if (found == by_ident_.end() || found->second.live == 0) return;
  auto& held = found->second;
  held.last_seen = now;
  if (--held.live > 0) return;
  idle_.emplace(now, found->first);
  idle_by_address_[held.address].emplace(now, found->first);
}

bool ProvenMemory::may_still_prove(std::string_view ident, const asio::ip::address& address,
                                   Clock::time_point now) const {
  auto found = by_ident_.find(ident);
  if (found == by_ident_.end()) return false;
  const auto& held = found->second;
  if (held.failed == 0 || now - held.failed_since >= own_.window) return true;
  if (held.failed < own_.per_identity) return true;
  // With budgets of 5 and 3, five failures from elsewhere spend the first, but a proof from the
  // last address is still checked until three have failed from there.
  return budget_address(address) == held.last_address && held.failed_from_its_address < own_.from_its_address;
}

void ProvenMemory::proof_failed(std::string_view ident, const asio::ip::address& address, Clock::time_point now) {
  auto found = by_ident_.find(ident);
  if (found == by_ident_.end()) return;
  auto& held = found->second;
  // The window runs from its first failure and is not extended by later ones.
  if (held.failed == 0 || now - held.failed_since >= own_.window) {
    held.failed_since = now;
    held.failed = 0;
    held.failed_from_its_address = 0;
  }
  ++held.failed;
  if (budget_address(address) == held.last_address) ++held.failed_from_its_address;
}

}  // namespace larkspool::rendezvous_server
