// Linux backend of net.h: getifaddrs for the adapters, a connected UDP socket for the route.
#include "platform/net/net.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "core/net/private_socket.h"

namespace larkspool::platform {

namespace {

// Any address behind the default route serves: the connect only picks the route.
constexpr const char* route_probe_address = "192.0.2.1";

// An entry may carry no address at all, hence the null test; families other than IPv4 and IPv6
// give none.
std::optional<asio::ip::address> ip_address(const sockaddr* socket_address) {
  if (socket_address == nullptr) return std::nullopt;
  if (socket_address->sa_family == AF_INET) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(socket_address)->sin_addr, bytes.size());
    return asio::ip::address_v4(bytes);
  }
  if (socket_address->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(socket_address);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    // The scope id is kept because a link-local address is only usable together with its
    // interface.
    return asio::ip::address_v6(bytes, in6->sin6_scope_id);
  }
  return std::nullopt;
}

// On Linux the hardware address comes in an AF_PACKET entry of its own, next to the IP entries of
// the same adapter.
std::optional<HardwareAddress> hardware_address(const sockaddr* socket_address) {
  if (socket_address == nullptr || socket_address->sa_family != AF_PACKET) return std::nullopt;
  auto* link = reinterpret_cast<const sockaddr_ll*>(socket_address);
  if (link->sll_halen != 6) return std::nullopt;
  HardwareAddress address;
  std::copy(link->sll_addr, link->sll_addr + 6, address.begin());
  if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return address;
}

// Finds the adapter or appends an empty one, which keeps the order of first appearance. The
// reference holds only until the next call, as an append may move the elements.
NetAdapter& adapter_named(std::vector<NetAdapter>& adapters, const char* name) {
  for (auto& adapter : adapters)
    if (adapter.name == name) return adapter;
  adapters.push_back(NetAdapter{name, std::nullopt, {}, false});
  return adapters.back();
}

}  // namespace

core::Result<std::vector<NetAdapter>> list_net_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return core::fail_errno(core::Errc::io, "getifaddrs");
  std::vector<NetAdapter> adapters;
  // The system lists one entry per address, not per adapter. An eth0 with one IPv4 and one IPv6
  // address comes as three entries: the packet entry gives the hardware address, the other two
  // fill addresses, and all merge into one NetAdapter.
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetAdapter& adapter = adapter_named(adapters, entry->ifa_name);
    // Both flags are needed: IFF_UP says the adapter is switched on, IFF_RUNNING that it is
    // operational.
    adapter.running = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    if (auto mac = hardware_address(entry->ifa_addr)) adapter.hardware_address = *mac;
    if (auto address = ip_address(entry->ifa_addr)) adapter.addresses.push_back(*address);
  }
  ::freeifaddrs(list);
  return adapters;
}

// Returns a copy of the first match, so it does not depend on the list afterwards. An IPv4 address
// does not match its IPv6-mapped form, since the address types differ.
std::optional<NetAdapter> adapter_holding(const std::vector<NetAdapter>& adapters, const asio::ip::address& address) {
  for (const auto& adapter : adapters) {
    for (const auto& held : adapter.addresses) {
      // The scope of a link-local IPv6 address names the adapter; compare the bytes alone.
      bool same = held.is_v6() && address.is_v6() ? held.to_v6().to_bytes() == address.to_v6().to_bytes()
                                                  : held == address;
      if (same) return adapter;
    }
  }
  return std::nullopt;
}

std::string hardware_address_text(const HardwareAddress& a) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

std::optional<asio::ip::address> outbound_address() {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  asio::error_code ec;
  // Each later step runs only while ec is clear, so the first error reaches the test at the end.
  ec = core::open_private(socket, asio::ip::udp::v4());
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // Connecting makes the kernel choose a route and with it the source address, which replaces the
  // unspecified one from the bind and is read back below.
  if (!ec) socket.connect(asio::ip::udp::endpoint(asio::ip::make_address(route_probe_address), 53), ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec || local.address().is_unspecified()) return std::nullopt;
  return local.address();
}

}  // namespace larkspool::platform
