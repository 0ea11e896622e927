// Host name lookups for the program's outgoing connections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/async/blocking_pool.h"
#include "core/result.h"

namespace larkspool::core {

// Looks names up on threads of its own, "resolucion", never on a runtime worker and never on a
// thread borrowing a worker's name (Asio's own resolver starts one). Its owner ends it after the
// tasks that ask it; their contexts wait for a lookup still out before they go, so the end joins
// idle threads.
class NameLookup {
 public:
  // A context that waits long for a lookup still out says so on `log`.
  explicit NameLookup(Log log);
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // The addresses of `host` (an address literal, with or without IPv6 brackets, or a name) at
  // `port`, in the resolver's order. A literal needs no lookup. Fails when nothing is found.
  asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> look_up(std::string host, std::uint16_t port);

 private:
  BlockingPool pool_;
};

}  // namespace larkspool::core
