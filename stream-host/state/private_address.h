// Whether a peer belongs to the home network.
#pragma once

#include <asio/ip/address.hpp>

namespace larkspool::stream_host {

// IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 ::1, fc00::/7, fe80::/10 and
// IPv4-mapped addresses by the IPv4 rule. Everything else is outside.
bool is_private_address(const asio::ip::address& address);

}  // namespace larkspool::stream_host
