// The host's home addresses follow the network while it runs: whenever the system says an address,
// a route or a link came or went, the address the PC sends from, its adapter's hardware address and
// the addresses a client may type are found again, and a difference reaches the running host (and
// through its notices the host task, the page and the log). No restart, and no wake-up at rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "core/log/log_sink.h"
#include "stream-host/state/running/local_addresses.h"

namespace larkspool::stream_host {

// Where the system cannot tell of changes, the addresses are looked at this often instead.
constexpr auto local_address_look_period = std::chrono::seconds(10);

// The home addresses as they are now; `fixed_ip` stands for the address the PC sends from when
// given (the route is then not probed).
LocalAddressFacts find_local_addresses(const std::optional<asio::ip::address>& fixed_ip, std::uint16_t http_port);

// Runs until cancelled, on the calling executor.
asio::awaitable<void> follow_local_addresses(std::shared_ptr<LocalAddresses> addresses,
                                             std::optional<asio::ip::address> fixed_ip, std::uint16_t http_port,
                                             core::Log log);

}  // namespace larkspool::stream_host
