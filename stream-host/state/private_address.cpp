// Home-network address ranges.
#include "stream-host/state/private_address.h"

#include <algorithm>
#include <cstdint>

namespace larkspool::stream_host {

namespace {

bool is_private_v4(const asio::ip::address_v4& address) {
  auto b = address.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168);
}

}  // namespace

bool is_private_address(const asio::ip::address& address) {
  if (address.is_v4()) return is_private_v4(address.to_v4());
  auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) return is_private_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::string address_group(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string address_group(std::string_view address_text) {
  asio::error_code ec;
  auto address = asio::ip::make_address(address_text, ec);
  if (ec) return std::string(address_text);
  return address_group(address);
}

}  // namespace larkspool::stream_host
