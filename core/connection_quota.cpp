/*
 * Counts live connections under one mutex, in total and by peer address. admit takes a place in
 * both counts and returns a Ticket, whose destructor gives it back through release. The ticket
 * shares ownership of the quota, so the counts outlive it.
 */
#include "core/connection_quota.h"

namespace larkspool::core {

namespace {

asio::ip::address plain(const asio::ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
  return peer;
}

}  // namespace

ConnectionQuota::Ticket::~Ticket() {
  // A moved-from ticket has a null quota_, so each place is given back once.
  if (quota_) quota_->release(peer_);
}

std::shared_ptr<ConnectionQuota> ConnectionQuota::create(std::size_t total, std::size_t per_peer) {
  return std::make_shared<ConnectionQuota>(total, per_peer);
}

std::optional<ConnectionQuota::Ticket> ConnectionQuota::admit(const asio::ip::address& peer) {
  auto address = plain(peer);
  {
    std::lock_guard lock(mutex_);
    if (live_ >= total_) return std::nullopt;
    // A new peer starts at 0.
    auto& held = by_peer_[address];
    if (held >= per_peer_) return std::nullopt;
    ++held;
    ++live_;
  }
  return Ticket(shared_from_this(), address);
}

void ConnectionQuota::release(const asio::ip::address& peer) {
  std::lock_guard lock(mutex_);
  --live_;
  auto found = by_peer_.find(peer);
  // Erasing at zero stops the map growing with every address seen.
  if (found != by_peer_.end() && --found->second == 0) by_peer_.erase(found);
}

std::size_t ConnectionQuota::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t ConnectionQuota::live_of(const asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  auto found = by_peer_.find(plain(peer));
  return found == by_peer_.end() ? 0 : found->second;
}

}  // namespace larkspool::core
