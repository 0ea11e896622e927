// Server address texts: a port in range and a host that could be looked up, nothing else.
#include "core/net/server_address_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/settings/settings.h"
#include "core/text/utf8.h"

namespace larkspool::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
}

std::optional<ServerFault> port_fault(std::string_view port) {
  if (port.empty() || !std::all_of(port.begin(), port.end(), is_digit)) return ServerFault::BadPort;
  std::size_t start = port.find_first_not_of('0');
  if (start == std::string_view::npos) return ServerFault::PortRange;  // 0
  if (port.size() - start > 5) return ServerFault::PortRange;
  unsigned value = 0;
  for (char c : port.substr(start)) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return ServerFault::PortRange;
  return std::nullopt;
}

// Labels of letters, digits, '-' and '_' (local names carry them), 1 to 63 bytes, no '-' at
// either end; 253 bytes in all; one final dot allowed. All digits and dots is a mistyped IPv4
// address, never a name.
bool is_host_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  if (std::all_of(name.begin(), name.end(), [](char c) { return is_digit(c) || c == '.'; })) return false;
  while (true) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_name_char)) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

bool is_ipv4(std::string_view text) {
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

// A link-local address may name its interface after '%'.
bool is_ipv6(std::string_view text) {
  std::size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) { return is_name_char(c) || c == '.'; }))
      return false;
    text = text.substr(0, percent);
  }
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// What an IPv4 address (host byte order) cannot be as a phone's: 0.0.0.0 reaches this very PC and
// 255.255.255.255 every one on the network; a multicast group (224.0.0.0/4) is no one computer
// either.
std::optional<ServerFault> ipv4_fault(std::uint32_t v4) {
  if (v4 == INADDR_ANY || v4 == INADDR_BROADCAST) return ServerFault::NoOneHost;
  if (IN_MULTICAST(v4)) return ServerFault::NotUnicast;
  return std::nullopt;
}

// The same for any spelling the resolver reads as an IPv4 address (0, 0x0, 0xffffffff, 4294967295,
// 224.1 …); none for a text it reads as no address.
std::optional<ServerFault> ipv4_spelling_fault(std::string_view text) {
  // inet_aton stops at a blank and takes what came before it.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return is_digit(c) || c == '.' || c == 'x' || c == 'X' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return std::nullopt;
  in_addr address{};
  if (::inet_aton(std::string(text).c_str(), &address) == 0) return std::nullopt;
  return ipv4_fault(ntohl(address.s_addr));
}

// The unspecified address, a multicast group (ff00::/8), or an IPv4 one that ipv4_fault refuses
// written as IPv6.
std::optional<ServerFault> ipv6_fault(std::string_view text) {
  text = text.substr(0, text.find('%'));
  in6_addr address{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return std::nullopt;
  if (IN6_IS_ADDR_UNSPECIFIED(&address)) return ServerFault::NoOneHost;
  if (IN6_IS_ADDR_MULTICAST(&address)) return ServerFault::NotUnicast;
  if (!IN6_IS_ADDR_V4MAPPED(&address) && !IN6_IS_ADDR_V4COMPAT(&address)) return std::nullopt;
  std::uint32_t v4 = 0;
  std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
  return ipv4_fault(ntohl(v4));
}

}  // namespace

std::optional<ServerFault> server_address_fault(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return ServerFault::Empty;
  if (text.size() > server_max_bytes) return ServerFault::TooLong;
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || !is_ipv6(text.substr(1, close - 1))) return ServerFault::BadIpv6;
    if (auto fault = ipv6_fault(text.substr(1, close - 1))) return fault;
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return ServerFault::NoPort;
    if (rest.front() != ':') return ServerFault::BadIpv6;
    return port_fault(rest.substr(1));
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    if (is_ipv4(text) || is_host_name(text)) return ipv4_spelling_fault(text).value_or(ServerFault::NoPort);
    return ServerFault::BadHost;
  }
  if (text.find(':') != colon) return ipv6_fault(text).value_or(ServerFault::BareIpv6);
  std::string_view host = text.substr(0, colon);
  // All digits is never a name, but the resolver reads "0:7575" as 0.0.0.0 all the same.
  if (!is_ipv4(host) && !is_host_name(host)) return ipv4_spelling_fault(host).value_or(ServerFault::BadHost);
  if (auto fault = ipv4_spelling_fault(host)) return fault;
  return port_fault(text.substr(colon + 1));
}

std::string_view server_fault_key(ServerFault fault) {
  switch (fault) {
    case ServerFault::Empty: return "set.conn.server.err.empty";
    case ServerFault::TooLong: return "set.conn.server.err.tooLong";
    case ServerFault::NoPort: return "set.conn.server.err.noPort";
    case ServerFault::BadPort: return "set.conn.server.err.badPort";
    case ServerFault::PortRange: return "set.conn.server.err.portRange";
    case ServerFault::BareIpv6: return "set.conn.server.err.bareIpv6";
    case ServerFault::BadIpv6: return "set.conn.server.err.badIpv6";
    case ServerFault::BadHost: return "set.conn.server.err.badHost";
    case ServerFault::NoOneHost: return "set.conn.server.err.noOneHost";
    case ServerFault::NotUnicast: return "set.conn.server.err.notUnicast";
  }
  return "set.conn.server.err.badHost";
}

std::string server_fault_text(ServerFault fault, std::string_view text) {
  std::string_view why;
  switch (fault) {
    case ServerFault::Empty: why = "está vacío"; break;
    case ServerFault::TooLong: why = "es más largo que cualquier dirección"; break;
    case ServerFault::NoPort: why = "le falta el puerto (host:puerto)"; break;
    case ServerFault::BadPort: why = "el puerto no es un número"; break;
    case ServerFault::PortRange: why = "el puerto no está entre 1 y 65535"; break;
    case ServerFault::BareIpv6: why = "una dirección IPv6 va entre corchetes ([::1]:7575)"; break;
    case ServerFault::BadIpv6: why = "lo que va entre corchetes no es una dirección IPv6"; break;
    case ServerFault::BadHost: why = "no es ni una dirección IP ni un nombre de equipo"; break;
    case ServerFault::NoOneHost:
      why = "es la dirección sin especificar o la de difusión, no la de un equipo (escribe la IP del teléfono)";
      break;
    case ServerFault::NotUnicast:
      why = "es la dirección de un grupo (multidifusión), no la de un equipo (escribe la IP del teléfono)";
      break;
  }
  return fmt::format("servidor «{}»: {}", utf8_prefix(trim_unicode_space(text), 60), why);
}

}  // namespace larkspool::core
