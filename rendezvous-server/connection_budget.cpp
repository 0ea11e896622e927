// Counting connections by kind and address, and proof checks by address.
#include "rendezvous-server/connection_budget.h"

#include <fmt/format.h>

namespace larkspool::rendezvous_server {

namespace {

// The enumerators count from 0 and serve as positions in Counts. A new kind therefore needs a
// larger array and another term in sum, besides a case in each switch here.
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

// Callers pass addresses through this before using the budget, so that one network's peers share
// one key.
asio::ip::address budget_address(const asio::ip::address& address) {
  if (!address.is_v6()) return address;
  auto v6 = address.to_v6();
  // This must come before the masking. A mapped address holds its IPv4 part in the last four
  // bytes, so clearing them would put all such peers under a single key.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  // Bytes 0 to 7 are the /64 prefix and stay; the other eight, which a peer can often choose
  // freely, are cleared.
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes);
}

// The limits are kept by reference, so they must outlive the budget.
ConnectionBudget::ConnectionBudget(const ServerLimits& limits, std::size_t max_connections)
    : limits_(limits), max_connections_(max_connections) {}

std::size_t ConnectionBudget::max_of(PeerKind kind) const {
  switch (kind) {
    case PeerKind::unproven: return limits_.max_unproven;
    case PeerKind::pc: return limits_.max_pcs;
    case PeerKind::caller: return limits_.max_callers;
  }
  // A kind outside the enumeration gets no places, since promote refuses as soon as a count is at
  // or above its maximum.
  return 0;
}

std::size_t ConnectionBudget::max_per_address_of(PeerKind kind) const {
  switch (kind) {
    case PeerKind::unproven: return limits_.max_unproven_per_address;
    case PeerKind::pc: return limits_.max_pcs_per_address;
    case PeerKind::caller: return limits_.max_callers_per_address;
  }
  return 0;
}

// An empty text means admitted. All checks run before any count changes, and the lookup does not
// insert, so a refusal leaves nothing behind.
std::string ConnectionBudget::admit(const asio::ip::address& address) {
  if (total_ >= max_connections_) return fmt::format("the server holds {} connections, its limit", total_);
  auto found = by_address_.find(address);
  if (found != by_address_.end()) {
    // The sum covers all kinds, so an address's PCs and callers also take up room for its new
    // connections.
    if (sum(found->second) >= limits_.max_connections_per_address)
      return fmt::format("at most {} connections from one address", limits_.max_connections_per_address);
    if (found->second[index_of(PeerKind::unproven)] >= limits_.max_unproven_per_address)
      return fmt::format("at most {} {} from one address", limits_.max_unproven_per_address,
                         plural_of(PeerKind::unproven));
  }
  if (by_kind_[index_of(PeerKind::unproven)] >= limits_.max_unproven)
    return fmt::format("the server holds {} {}, its limit; try again later", limits_.max_unproven,
                       plural_of(PeerKind::unproven));
  ++total_;
  ++by_kind_[index_of(PeerKind::unproven)];
  ++by_address_[address][index_of(PeerKind::unproven)];
  return {};
}

// The connection must already hold an unproven place under this address, or the unsigned counts
// below would wrap. The total stays as it is, since the connection only changes kind.
std::string ConnectionBudget::promote(const asio::ip::address& address, PeerKind to) {
  auto& counts = by_address_[address];
  if (counts[index_of(to)] >= max_per_address_of(to))
    return fmt::format("at most {} {} from one address", max_per_address_of(to), plural_of(to));
  if (by_kind_[index_of(to)] >= max_of(to))
    return fmt::format("the server holds {} {}, its limit; try again later", max_of(to), plural_of(to));
  --counts[index_of(PeerKind::unproven)];
  --by_kind_[index_of(PeerKind::unproven)];
  ++counts[index_of(to)];
  ++by_kind_[index_of(to)];
  return {};
}

// Undoes admit and any promote, so the kind must be the current one. An unknown address or an
// empty count is ignored rather than wrapped below zero.
void ConnectionBudget::release(const asio::ip::address& address, PeerKind kind) {
  auto found = by_address_.find(address);
  if (found == by_address_.end() || found->second[index_of(kind)] == 0) return;
  --found->second[index_of(kind)];
  --by_kind_[index_of(kind)];
  --total_;
  // Dropping emptied entries keeps the table to addresses that still have connections.
  if (sum(found->second) == 0) by_address_.erase(found);
}

std::string ConnectionBudget::spend_proof(const asio::ip::address& address, std::chrono::steady_clock::time_point now) {
  // Windows that have ended are dropped now and then, so the table holds about one window's
  // addresses.
  if (now - last_sweep_ >= limits_.proof_window) {
    // Changes no answer, because an ended window would be restarted at its next use anyway.
    std::erase_if(proofs_, [&](const auto& entry) { return now - entry.second.start >= limits_.proof_window; });
    last_sweep_ = now;
  }
  auto& proofs = proofs_[address];
  // A new entry has spent nothing and its start is not a real time, so it is caught by the count.
  // With a limit of 3 and a 60 s window, checks at 0, 10 and 20 s pass, one at 30 s is refused,
  // and one at 60 s opens a new window.
  if (proofs.spent == 0 || now - proofs.start >= limits_.proof_window) {
    proofs.start = now;
    proofs.spent = 0;
  }
  if (proofs.spent >= limits_.max_proofs_per_address)
    return fmt::format("more than {} proofs from one address within {} s; try again later",
                       limits_.max_proofs_per_address,
                       std::chrono::duration_cast<std::chrono::seconds>(limits_.proof_window).count());
  // Refused attempts are not counted and do not prolong the window.
  ++proofs.spent;
  return {};
}

}  // namespace larkspool::rendezvous_server
