// One bridge session: one connection to one phone server, from the login until a switch, the
// server or the driver ends it. Success only for a switch (the next pass starts at once).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "client-vh/link/server_records.h"
#include "client-vh/runtime/session_state.h"
#include "core/result.h"

namespace larkspool::client_vh {

asio::awaitable<core::Result<void>> bridge_session_loop(std::string server, std::string pc_name, SessionParts parts,
                                                        std::uint16_t usbip_port, SessionOptions options = {});

// The "meta" text of the device about to be attached.
std::string meta_payload(const DeviceOffer& offer, DeviceId wanted, std::string_view server_name,
                         std::string_view server);
// Unknown, Low, Full, High, Wireless, Super, SuperPlus for codes 0 to 6.
std::string_view speed_name(int code);

}  // namespace larkspool::client_vh
