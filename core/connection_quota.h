// How many connections a listener holds at once: a total, and a share for each peer address, so
// that one peer holding idle connections open cannot lock every other client out.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/ip/address.hpp>

namespace larkspool::core {

// A waiting connection costs its socket, its task and a head buffer of up to 32 KiB: 256 of them
// stay near 10 MiB, and three listeners stay well inside the default 1,024 descriptors.
constexpr std::size_t default_connection_total = 256;
// Enough for a client's parallel requests (server information, list, artwork, launch).
constexpr std::size_t default_connections_per_peer = 16;

class ConnectionQuota : public std::enable_shared_from_this<ConnectionQuota> {
 public:
  // Held by a connection for its life; gives its place back when it goes. Any thread.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class ConnectionQuota;
    Ticket(std::shared_ptr<ConnectionQuota> quota, asio::ip::address peer)
        : quota_(std::move(quota)), peer_(std::move(peer)) {}
    std::shared_ptr<ConnectionQuota> quota_;
    asio::ip::address peer_;
  };

  static std::shared_ptr<ConnectionQuota> create(std::size_t total = default_connection_total,
                                                 std::size_t per_peer = default_connections_per_peer);

  // A place for one more connection of `peer`; none when the listener or this peer is full.
  // An IPv4 address mapped into IPv6 counts as the IPv4 address.
  std::optional<Ticket> admit(const asio::ip::address& peer);

  std::size_t live() const;
  std::size_t live_of(const asio::ip::address& peer) const;

  ConnectionQuota(std::size_t total, std::size_t per_peer) : total_(total), per_peer_(per_peer) {}

 private:
  void release(const asio::ip::address& peer);

  const std::size_t total_;
  const std::size_t per_peer_;
  mutable std::mutex mutex_;
  std::size_t live_ = 0;
  std::map<asio::ip::address, std::size_t> by_peer_;
};

}  // namespace larkspool::core
