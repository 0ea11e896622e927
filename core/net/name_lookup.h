// Host name lookups for the program's outgoing connections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/result.h"

namespace larkspool::core {

// The addresses of `host` (an address literal, with or without IPv6 brackets, or a name) at
// `port`, in the resolver's order. A literal needs no lookup; a name is looked up on a thread of
// its own, "resolucion", never on a runtime worker and never on a thread borrowing a worker's name
// (Asio's own resolver starts one). Fails when nothing is found.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> look_up_host(std::string host, std::uint16_t port);

}  // namespace larkspool::core
