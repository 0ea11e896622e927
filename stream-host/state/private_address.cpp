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

PeerReach peer_reach(const std::optional<asio::ip::address>& peer, bool relayed) {
  if (relayed || !peer) return PeerReach::Outside;
  return is_private_address(*peer) ? PeerReach::Home : PeerReach::Outside;
}

std::string held_address_group(std::string_view peer, PeerReach reach) {
  asio::error_code ec;
  auto address = asio::ip::make_address(peer, ec);
  if (ec) return std::string(peer);
  if (reach == PeerReach::Home || address.is_v4() || address.to_v6().is_v4_mapped()) return address_group(address);
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 6, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes).to_string() + "/48";
}

std::string address_block(std::string_view peer, PeerReach reach) {
  asio::error_code ec;
  auto address = asio::ip::make_address(peer, ec);
  if (ec || reach == PeerReach::Home) return ec ? std::string(peer) : address_group(address);
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v6()) return held_address_group(peer, reach);
  auto bytes = address.to_v4().to_bytes();
  bytes[3] = 0;
  return asio::ip::address_v4(bytes).to_string() + "/24";
}

}  // namespace larkspool::stream_host
