// Whether a peer belongs to the home network.
#pragma once

#include <cstdint>
#include <optional>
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

// How far an address says who asks. Home: straight from the home network (a private IPv4 address,
// loopback and link-local among them, or a private or link-local IPv6 one), where an address is one
// machine. Outside: a public address, a carrier-NAT one (100.64/10) or any caller behind a relay
// (its address is the relay's word), which many people may share.
enum class PeerReach : std::uint8_t { Home, Outside };

PeerReach peer_reach(const std::optional<asio::ip::address>& peer, bool relayed);

// Whose address a refusal holds back: an IPv4 address as itself, an IPv6 one by its /64 from home
// and by its /48 from outside (one caller may hold many /64s of its site). A text that is no
// address stays as it is.
std::string held_address_group(std::string_view peer, PeerReach reach);

// The block of addresses a crowd's pairing attempts count in when the queue is full: a home address
// as itself (an IPv6 one by its /64), an outside IPv4 address by its /24 and an outside IPv6 one by
// its /48.
std::string address_block(std::string_view peer, PeerReach reach);

}  // namespace larkspool::stream_host
