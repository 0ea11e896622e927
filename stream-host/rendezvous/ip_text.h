// An IP address written exactly as one: dotted IPv4 without leading zeros, or IPv6 text; no
// port, brackets, zone or blanks.
#pragma once

#include <optional>
#include <string_view>

#include <asio/ip/address.hpp>

namespace larkspool::stream_host {

std::optional<asio::ip::address> parse_ip_text(std::string_view text);

}  // namespace larkspool::stream_host
