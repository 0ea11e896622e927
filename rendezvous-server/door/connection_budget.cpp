// Counting connections by kind and address, and proof checks by address.
#include "rendezvous-server/door/connection_budget.h"

#include <fmt/format.h>

namespace larkspool::rendezvous_server {

namespace {

// Keeps count of the connections held over the server and per address, and of failed proofs per
// address and per block. admit gives a newcomer an unproven place, promote trades it for a PC's or
// caller's, and release ends the count; the entry admit makes carries the kind and address key the
// other two work from. A connection that loses its place stays counted until it is released.
// Failed proofs sit in separate tables that release leaves alone.
std::size_t index_of(PeerKind kind) { return static_cast<std::size_t>(kind); }

std::string_view plural_of(PeerKind kind) {
  switch (kind) {
    case PeerKind::unproven: return "unproven connections";
    case PeerKind::pc: return "PCs";
    case PeerKind::caller: return "callers";
  }
  return "connections";
}

std::size_t sum(const std::array<std::size_t, 3>& counts) { return counts[0] + counts[1] + counts[2]; }

}  // namespace

ConnectionBudget::ConnectionBudget(const ServerLimits& limits)
    : limits_(limits), unproven_(limits.max_unproven), pcs_(limits.max_pcs) {}

std::size_t ConnectionBudget::max_per_address_of(PeerKind kind) const {
  switch (kind) {
    case PeerKind::unproven: return limits_.max_unproven_per_address;
    case PeerKind::pc: return limits_.max_pcs_per_address;
    case PeerKind::caller: return limits_.max_callers_per_address;
  }
  return 0;
}

// Callers have no places over the server: each holds one of the PC it calls.
FairPlaces* ConnectionBudget::places_of(PeerKind kind) {
  switch (kind) {
    case PeerKind::unproven: return &unproven_;
    case PeerKind::pc: return &pcs_;
    case PeerKind::caller: return nullptr;
  }
  return nullptr;
}

// The entry stays, marked as without a place, because total_ and the address's count go down only
// in release; the mark is what makes a later promote answer `gone`.
void ConnectionBudget::unplace(Holder holder) {
  auto found = entries_.find(holder);
  if (found != entries_.end()) found->second.placed = false;
}

ConnectionBudget::Outcome ConnectionBudget::admit(Holder holder, const asio::ip::address& address) {
  // Displaced connections not yet released are in total_ too, so at this limit a newcomer is
  // refused even if taking a place would have pushed another out.
  if (total_ >= limits_.max_connections) return {fmt::format("the server holds {} connections, its limit", total_)};
  auto budget = budget_address(address);
  auto found = by_address_.find(budget);
  if (found != by_address_.end()) {
    if (sum(found->second) >= limits_.max_connections_per_address)
      return {fmt::format("at most {} connections from one address", limits_.max_connections_per_address)};
    if (found->second[index_of(PeerKind::unproven)] >= limits_.max_unproven_per_address)
      return {fmt::format("at most {} {} from one address", limits_.max_unproven_per_address,
                          plural_of(PeerKind::unproven))};
  }
  // The oldest gives way first: a real peer proves what it is at once, a crowd's holds its place.
  auto taken = unproven_.take(holder, address, ~arrivals_++);
  // Inverting arrivals_ makes the first arrival's rank 2^64-1 and the second's 2^64-2; lower ranks
  // are kept ahead, so the newer one is preferred. Nothing has been counted yet, so a refusal has
  // no counts to undo.
  if (!taken.taken)
    return {fmt::format("the server holds {} {}, its limit; try again later", limits_.max_unproven,
                        plural_of(PeerKind::unproven))};
  if (taken.displaced) unplace(taken.displaced);
  ++total_;
  ++by_address_[budget][index_of(PeerKind::unproven)];
  entries_[holder] = Entry{address, budget, PeerKind::unproven, true};
  return {{}, taken.displaced};
}

// Expects a connection that is still unproven: its unproven count is lowered without a look at
// entry.kind. The new place is secured first, so a refusal returns before the unproven one is
// given up.
ConnectionBudget::Outcome ConnectionBudget::promote(Holder holder, PeerKind to, std::uint64_t rank) {
  auto found = entries_.find(holder);
  if (found == entries_.end() || !found->second.placed) return {"it gave its place to another", nullptr, true};
  auto& entry = found->second;
  auto& counts = by_address_[entry.budget];
  if (counts[index_of(to)] >= max_per_address_of(to))
    return {fmt::format("at most {} {} from one address", max_per_address_of(to), plural_of(to))};
  Holder displaced = nullptr;
  if (auto* places = places_of(to)) {
    auto taken = places->take(holder, entry.address, rank);
    if (!taken.taken)
      return {fmt::format("the server holds {} {}, its limit; try again later", places->places(), plural_of(to))};
    displaced = taken.displaced;
    if (displaced) unplace(displaced);
  }
  unproven_.release(holder);
  // One connection changes kind, so the address's sum and total_ stay as they were: counts of {3,
  // 1, 0} become {2, 2, 0} for a new PC.
  --counts[index_of(PeerKind::unproven)];
  ++counts[index_of(to)];
  entry.kind = to;
  return {{}, displaced};
}

void ConnectionBudget::release(Holder holder) {
  auto found = entries_.find(holder);
  if (found == entries_.end()) return;
  // Copied because erase destroys the entry; once it is gone, a second release of the same holder
  // returns early and lowers nothing twice.
  auto entry = found->second;
  entries_.erase(found);
  if (auto* places = places_of(entry.kind)) places->release(holder);
  --total_;
  auto counts = by_address_.find(entry.budget);
  if (counts == by_address_.end()) return;
  --counts->second[index_of(entry.kind)];
  if (sum(counts->second) == 0) by_address_.erase(counts);
}

std::string ConnectionBudget::proof_refusal(const asio::ip::address& address,
                                            std::chrono::steady_clock::time_point now) const {
  // An ended window reads as zero without being reset, since this method only looks: with a 60 s
  // window begun at second 0, failures count at second 59 and no longer at 60.
  auto failed = [&](const std::map<asio::ip::address, Proofs>& table, const asio::ip::address& key) -> std::size_t {
    auto found = table.find(key);
    if (found == table.end() || now - found->second.start >= limits_.proof_window) return 0;
    return found->second.failed;
  };
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.proof_window).count();
  if (failed(proofs_, budget_address(address)) >= limits_.max_proofs_per_address)
    return fmt::format("more than {} failed proofs from one address within {} s; try again later",
                       limits_.max_proofs_per_address, seconds);
  // One party often holds a whole block: its addresses share one budget too, so a crowd of many
  // addresses cannot keep the server's thread checking bogus proofs.
  if (failed(block_proofs_, wide_address(address)) >= limits_.max_proofs_per_block)
    return fmt::format("more than {} failed proofs from one block of addresses within {} s; try again later",
                       limits_.max_proofs_per_block, seconds);
  return {};
}

void ConnectionBudget::proof_failed(const asio::ip::address& address, std::chrono::steady_clock::time_point now) {
  // Windows that have ended are dropped now and then, so the tables hold about one window's
  // addresses and blocks.
  if (now - last_sweep_ >= limits_.proof_window) {
    auto ended = [&](const auto& entry) { return now - entry.second.start >= limits_.proof_window; };
    std::erase_if(proofs_, ended);
    std::erase_if(block_proofs_, ended);
    last_sweep_ = now;
  }
  for (auto* proofs : {&proofs_[budget_address(address)], &block_proofs_[wide_address(address)]}) {
    // operator[] gives a new address a zero count, which starts its window now. Later failures
    // leave `start` alone, so a window runs from its first failure and is not prolonged by more.
    if (proofs->failed == 0 || now - proofs->start >= limits_.proof_window) *proofs = Proofs{now, 0};
    ++proofs->failed;
  }
}

}  // namespace larkspool::rendezvous_server
