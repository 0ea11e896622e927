// The one way the bridge gets a logged-in link to its server: plain TCP or the encrypted link with
// its trust policy (status texts, the pairing event, forgetting a reinstalled server on the LAN).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "client-vh/context/bridge_context.h"
#include "client-vh/link/link_handshake.h"
#include "client-vh/link/link_message.h"
#include "core/log/log_sink.h"
#include "core/result.h"

namespace larkspool::client_vh {

// Login text 1 on every link.
inline constexpr std::string_view link_app_name = "Larkspool";

struct ServerAddress {
  std::string host;  // as typed, brackets of an IPv6 literal included
  std::uint16_t port = 0;

  bool operator==(const ServerAddress&) const = default;
};

// Split at the last ':'; the port is an optional '+' and decimal digits up to 65535.
core::Result<ServerAddress> parse_server_address(std::string_view text);
// The encrypted link listens one port up, in 16 bits (65535 wraps to 0).
constexpr std::uint16_t encrypted_link_port(std::uint16_t port) { return static_cast<std::uint16_t>(port + 1); }

// What a connection attempt uses of the bridge: the settings, the link store and the pairing code
// the page typed, the status and pairing events it shows, the knock and the cells a knocked server
// moves, the notes queued for the phone, the log, and the places the link store is kept in.
struct ConnectParts : PartsOf<part::Events, part::Status, part::PairingCode, part::LinkStore, part::Knock, part::Cells,
                              part::NotesToPhone, part::Settings, part::Log, part::Places> {
  using PartsOf::PartsOf;
};

// Reads the settings afresh: `encryption` off connects to the address itself and logs in on the
// bare stream; on, runs the encrypted handshake one port up and acts on its outcome. A server that
// is current only because it knocked (parts.knock) is met in pinned mode or not at all; when it
// is not recognised, or the attempt fails in any other way, nothing is pinned and the current
// server goes back to the one the bridge had.
asio::awaitable<core::Result<LinkConnection>> connect_to_server(std::string address, std::string pc_name,
                                                                ConnectParts parts, HandshakeOptions options = {});

}  // namespace larkspool::client_vh
