// An address and port as a person types them and as the log shows them.
#pragma once

#include <cstdint>
#include <string>

#include <asio/ip/address.hpp>

namespace larkspool::core {

// "192.168.1.20:7577", "[fd12::1]:7577": an IPv6 address in brackets, or its last group would
// read as the port.
std::string endpoint_text(const asio::ip::address& address, std::uint16_t port);

}  // namespace larkspool::core
