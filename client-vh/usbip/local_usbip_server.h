// The bridge's own USB/IP server on 127.0.0.1: answers the attach tool's device list and import
// requests for the one exported device (bus id 1-1) and hands each connection whose import it
// accepted to the attachment cycle. One request connection at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "client-vh/context/cells.h"
#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"
#include "core/result.h"
#include "usbip-protocol/device.h"

namespace larkspool::client_vh {

// The one bus id the server exports.
inline constexpr const char* exported_busid = "1-1";

// A client that connects and does not finish its request within this is dropped, so it cannot
// hold the one request slot.
constexpr std::chrono::seconds usbip_request_limit{5};

// The refusal of an import of any bus id but 1-1: version 0x0111, code 0x0003, status 4.
inline constexpr std::uint8_t import_refusal[8] = {0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04};

// Binds 127.0.0.1:port; the operating system's error when it cannot.
core::Result<asio::ip::tcp::acceptor> open_local_usbip_server(const asio::any_io_executor& executor,
                                                              std::uint16_t port);

// Closes the server so that its port is free when this returns, even while the attach tool is
// being started (a child holds every descriptor until it runs its program): the next session binds
// the same port at once.
void close_local_usbip_server(asio::ip::tcp::acceptor& acceptor);

// After an accepted import: serve on, or end the session with this result.
struct KeepServing {};
using ImportOutcome = std::variant<KeepServing, core::Result<void>>;
using ImportHandler = std::function<asio::awaitable<ImportOutcome>(asio::ip::tcp::socket)>;

struct SwitchRequested {};
using ServeEnd = std::variant<SwitchRequested, core::Result<void>>;

// Serves until a switch away from `seen_generation`, a closed listener (an error), or the import
// handler ends the session. Any other failed accept pauses the loop and each run of them is logged
// once. A connection of another account (root's aside) is closed unread, the first one logged;
// malformed requests, and clients gone before their reply, are dropped without a word.
asio::awaitable<ServeEnd> serve_local_usbip(asio::ip::tcp::acceptor& acceptor,
                                            const usbip_protocol::ExportedDevice& device, client_vh::SwitchCells& cells,
                                            std::uint32_t seen_generation, ImportHandler on_import,
                                            std::shared_ptr<core::AwaitingClock> clock, core::Log log);

// The bus id of an import request: the text up to the first NUL of its 32 bytes, invalid UTF-8
// replaced.
std::string import_busid(std::span<const std::uint8_t, 32> field);

}  // namespace larkspool::client_vh
