// Address and port texts.
#include "core/net/endpoint_text.h"

#include <fmt/format.h>

namespace larkspool::core {

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  // A mapped IPv4 address is still an IPv6 one here, so it too comes out in brackets.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace larkspool::core
