// The machine's network adapters (the IP helper's adapter list on Windows): their names, hardware
// addresses and unicast addresses, and the address the system sends from towards the internet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/result.h"

namespace larkspool::platform {

using HardwareAddress = std::array<std::uint8_t, 6>;

struct NetAdapter {
  std::string name;
  // None when the adapter has no 6-byte hardware address or an all-zero one (loopback).
  std::optional<HardwareAddress> hardware_address;
  std::vector<asio::ip::address> addresses;  // unicast, IPv4 and IPv6, in the system's order
  bool running = false;                      // up, with its link (a cable in, a network joined)
};

// Every adapter the system lists, in its order. Fails only when the list cannot be read.
core::Result<std::vector<NetAdapter>> list_net_adapters();

// The adapter holding `address`; none when no adapter does.
std::optional<NetAdapter> adapter_holding(const std::vector<NetAdapter>& adapters, const asio::ip::address& address);

// Lower-case hex joined by ':' ("02:00:5e:10:00:01").
std::string hardware_address_text(const HardwareAddress& address);

// The local IPv4 address the system would send from towards the internet, found by routing a UDP
// socket (nothing is sent); none without such a route.
std::optional<asio::ip::address> outbound_address();

}  // namespace larkspool::platform
