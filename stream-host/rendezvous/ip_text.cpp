// Strict IP address texts.
#include "stream-host/rendezvous/ip_text.h"

#include <arpa/inet.h>

#include <array>
#include <string>

namespace larkspool::stream_host {

std::optional<asio::ip::address> parse_ip_text(std::string_view text) {
  // inet_pton reads up to a NUL; a text with one inside is not an address.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string copy(text);
  // glibc refuses leading zeros in dotted quads and zones in IPv6, as wanted here.
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) {
    asio::ip::address_v6::bytes_type v6;
    std::copy(bytes.begin(), bytes.end(), v6.begin());
    return asio::ip::address_v6(v6);
  }
  return std::nullopt;
}

}  // namespace larkspool::stream_host
