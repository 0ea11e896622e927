// The controller bridge's runtime task, the supervisor's restarted task.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "client-vh/bridge_context.h"
#include "core/result.h"

namespace larkspool::client_vh {

asio::awaitable<core::Result<void>> bridge_runtime_task(BridgeContext context, std::uint16_t usbip_port);

// The "info" payload: {"addr":...,"usbipPort":...}.
std::string info_payload(std::string_view server, std::uint16_t usbip_port);

}  // namespace larkspool::client_vh
