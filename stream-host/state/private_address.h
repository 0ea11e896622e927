// Whether a peer belongs to the home network.
#pragma once

#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace larkspool::stream_host {

// IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 ::1, fc00::/7, fe80::/10 and
// IPv4-mapped addresses by the IPv4 rule. Everything else is outside.
bool is_private_address(const asio::ip::address& address);

// Whose address it is, as far as an address tells: an IPv4 address (an IPv4-mapped one as IPv4)
// as itself, an IPv6 one by its /64 ("2001:db8:1:2::/64"), since one machine may hold a whole /64.
std::string address_group(const asio::ip::address& address);
// The same for an address text; a text that is no address (empty: none known) stays as it is.
std::string address_group(std::string_view address_text);

}  // namespace larkspool::stream_host
