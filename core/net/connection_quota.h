// How many connections a listener holds at once: a total, and a share for each peer address, so
// that one peer holding idle connections open cannot lock every other client out. A listener open
// to many addresses also lets the oldest connection that has not yet delivered a whole request head
// give its place to a newcomer when the total is reached, so a crowd of idle connections from many
// addresses cannot lock a client out either: a real client sends its head at once and is then past
// the point where it can be pushed out.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "core/async/notify.h"

namespace larkspool::core {

// A waiting connection costs its socket, its task and a head buffer of up to 32 KiB: 256 of them
// stay near 10 MiB, and three listeners stay well inside the default 1,024 descriptors.
constexpr std::size_t default_connection_total = 256;
// Enough for a client's parallel requests (server information, list, artwork, launch).
constexpr std::size_t default_connections_per_peer = 16;

// What a full listener does with a newcomer: refuse it, or give it the place of the oldest
// connection still without a whole head (the listener's connection tasks then race their head
// read with `Ticket::evicted`).
enum class WhenFull { Refuse, PushOutIdle };

class ConnectionQuota : public std::enable_shared_from_this<ConnectionQuota> {
  struct Place;

 public:
  // Held by a connection for its life; gives its place back when it goes. Any thread.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    // The connection has its whole request head: from now on its place is never given away.
    void head_complete();
    // Completes when the connection's place was given to a newer one while it still had no whole
    // head; the connection is then to be closed. Its task races its head read with this. Cancellable.
    asio::awaitable<void> evicted();

   private:
    friend class ConnectionQuota;
    Ticket(std::shared_ptr<ConnectionQuota> quota, std::shared_ptr<Place> place)
        : quota_(std::move(quota)), place_(std::move(place)) {}
    std::shared_ptr<ConnectionQuota> quota_;
    std::shared_ptr<Place> place_;
  };

  static std::shared_ptr<ConnectionQuota> create(std::size_t total = default_connection_total,
                                                 std::size_t per_peer = default_connections_per_peer,
                                                 WhenFull when_full = WhenFull::Refuse);

  // A place for one more connection of `peer`; none when this peer has its whole share, or when the
  // listener is full (and, pushing out idle ones, every connection it holds has delivered its
  // head). An IPv4 address mapped into IPv6 counts as the IPv4 address.
  std::optional<Ticket> admit(const asio::ip::address& peer);

  std::size_t live() const;
  std::size_t live_of(const asio::ip::address& peer) const;
  // Connections whose place went to a newer one, since the quota was made.
  std::size_t evictions() const;

  ConnectionQuota(std::size_t total, std::size_t per_peer, WhenFull when_full)
      : total_(total), per_peer_(per_peer), when_full_(when_full) {}

 private:
  struct Place {
    asio::ip::address peer;
    bool counted = true;  // false once given away or given back
    bool waiting = true;  // in waiting_: no whole head yet
    std::list<std::shared_ptr<Place>>::iterator at;
    NotifyOne evicted;
  };

  static asio::awaitable<void> wait_evicted(std::shared_ptr<Place> place);
  void release(Place& place);
  void uncount(Place& place);  // under mutex_

  const std::size_t total_;
  const std::size_t per_peer_;
  const WhenFull when_full_;
  mutable std::mutex mutex_;
  std::size_t live_ = 0;
  std::size_t evictions_ = 0;
  std::map<asio::ip::address, std::size_t> by_peer_;
  std::list<std::shared_ptr<Place>> waiting_;  // oldest first; only when pushing out idle ones
};

}  // namespace larkspool::core
