/*
 * Counts live connections in total and per peer under one mutex, and hands each admitted
 * connection a Ticket whose end gives its place back. The ticket, the waiting list and a running
 * evicted() wait share ownership of the place, so admit can pass its count to a newcomer while the
 * old connection is still closing.
 */
#include "core/net/connection_quota.h"

namespace larkspool::core {

namespace {

asio::ip::address plain(const asio::ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
  return peer;
}

}  // namespace

ConnectionQuota::Ticket::~Ticket() {
  // A moved-from ticket has a null quota_, so a place is given back once, by the ticket that ended
  // up with it.
  if (quota_) quota_->release(*place_);
}

void ConnectionQuota::Ticket::head_complete() {
  if (!quota_) return;
  std::lock_guard lock(quota_->mutex_);
  // Already false after an eviction, a repeated call or under WhenFull::Refuse; `at` then points
  // at no list entry and must not be erased.
  if (!place_->waiting) return;
  place_->waiting = false;
  quota_->waiting_.erase(place_->at);
}

asio::awaitable<void> ConnectionQuota::Ticket::evicted() { return wait_evicted(place_); }

// The frame holds the place from the call on: a wait may outlive the ticket it came from.
asio::awaitable<void> ConnectionQuota::wait_evicted(std::shared_ptr<Place> place) { co_await place->evicted.wait(); }

std::shared_ptr<ConnectionQuota> ConnectionQuota::create(std::size_t total, std::size_t per_peer, WhenFull when_full) {
  return std::make_shared<ConnectionQuota>(total, per_peer, when_full);
}

std::optional<ConnectionQuota::Ticket> ConnectionQuota::admit(const asio::ip::address& peer) {
  auto place = std::make_shared<Place>();
  place->peer = plain(peer);
  std::shared_ptr<Place> pushed_out;
  {
    std::lock_guard lock(mutex_);
    auto held = by_peer_.find(place->peer);
    // Checked before the total, so a peer at its share is refused without pushing anyone out.
    if (held != by_peer_.end() && held->second >= per_peer_) return std::nullopt;
    if (live_ >= total_) {
      if (waiting_.empty()) return std::nullopt;
      // Its socket closes a moment later, when its task sees the wake; its place is free now.
      pushed_out = waiting_.front();
      waiting_.pop_front();
      pushed_out->waiting = false;
      uncount(*pushed_out);
      ++evictions_;
    }
    ++by_peer_[place->peer];
    ++live_;
    if (when_full_ == WhenFull::PushOutIdle) {
      place->at = waiting_.insert(waiting_.end(), place);
    } else {
      place->waiting = false;
    }
  }
  // Woken after mutex_ is released, so whatever resumes can take the lock.
  if (pushed_out) pushed_out->evicted.notify_one();
  return Ticket(shared_from_this(), std::move(place));
}

void ConnectionQuota::uncount(Place& place) {
  // An evicted place comes here twice, from admit and later from its ticket; only the first may
  // lower the counts.
  if (!place.counted) return;
  place.counted = false;
  --live_;
  auto found = by_peer_.find(place.peer);
  if (found != by_peer_.end() && --found->second == 0) by_peer_.erase(found);
}

void ConnectionQuota::release(Place& place) {
  std::lock_guard lock(mutex_);
  if (place.waiting) {
    place.waiting = false;
    waiting_.erase(place.at);
  }
  uncount(place);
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

std::size_t ConnectionQuota::evictions() const {
  std::lock_guard lock(mutex_);
  return evictions_;
}

}  // namespace larkspool::core
