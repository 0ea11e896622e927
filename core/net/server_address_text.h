// What the user may type as a phone server: a host and a port, the host an IPv4 address, an IPv6
// address in brackets or a name. Checked where it is taken, so the reason can be shown beside the
// field instead of surfacing later as a connection that never comes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspool::core {

enum class ServerFault {
  Empty,       // nothing typed
  TooLong,     // longer than any address can be
  NoPort,      // no ":port" at the end
  BadPort,     // the port is not a number
  PortRange,   // the port is 0 or past 65535
  BareIpv6,    // an IPv6 address without its brackets
  BadIpv6,     // brackets around something that is no IPv6 address
  BadHost,     // neither an IPv4 address nor a host name
  NoOneHost,   // the unspecified or the broadcast address, in any spelling: no one computer
  NotUnicast,  // a multicast group, in any spelling: no one computer either
};

// None when the trimmed text is a usable server address.
std::optional<ServerFault> server_address_fault(std::string_view text);

// The page's text key for the fault ("set.conn.server.err.<name>").
std::string_view server_fault_key(ServerFault fault);
// The same in words, for the log and the reply's error text.
std::string server_fault_text(ServerFault fault, std::string_view text);

}  // namespace larkspool::core
