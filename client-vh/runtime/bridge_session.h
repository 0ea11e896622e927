// One bridge session: one connection to one phone server, from the login until a switch, the
// server or the driver ends it. Success only for a switch (the next pass starts at once).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "client-vh/context/bridge_clock.h"
#include "client-vh/context/bridge_context.h"
#include "client-vh/link/link_handshake.h"
#include "client-vh/link/link_message.h"
#include "client-vh/link/offered_devices.h"
#include "client-vh/link/server_records.h"
#include "client-vh/usbip/usbip_attach.h"
#include "core/result.h"
#include "usbip-protocol/device.h"

namespace larkspool::client_vh {

// Link messages of the session.
namespace session_type {
constexpr std::uint8_t grant = 0x07;
constexpr std::uint8_t speed_report = 0x53;
}  // namespace session_type

// How an attachment ended: the driver let the device go, the server link ended, or a switch.
enum class AttachmentEnd { Driver, Server, Switch };

// What one attachment gets; the link and the context stay the session's.
struct AttachmentInput {
  asio::ip::tcp::socket import_connection;
  LinkConnection& link;
  std::uint32_t token = 0;
  std::uint32_t seen_generation = 0;
  BridgeContext context;
};
using AttachmentRunner = std::function<asio::awaitable<core::Result<AttachmentEnd>>(AttachmentInput)>;

struct SessionOptions {
  std::shared_ptr<BridgeClock> clock = steady_bridge_clock();
  // A phone that ticks but never answers must not hold the session: these waits are bounded, and
  // a switch request ends each of them at once.
  std::chrono::milliseconds descriptor_limit{15000};  // the descriptor dump after 0x19
  std::chrono::milliseconds reoffer_limit{15000};     // the device's offer after a reconnect
  std::chrono::milliseconds claim_limit{10000};       // the grant after 0x23
  std::chrono::milliseconds release_limit{2000};      // giving the device back after an attachment
  std::chrono::milliseconds first_attach_delay{300};
  std::chrono::milliseconds reattach_delay{3000};
  HandshakeOptions handshake;
  AttachmentRunner attachment;  // empty: the attachment supervisor with its defaults
  // Phone input that arrives while the session waits for its device.
  std::function<void(const PhoneEvent&)> on_phone_event;
};

// Everything one session keeps; the attachment cycle works on it too.
struct SessionState {
  std::string server;
  std::string pc_name;
  BridgeContext context;
  std::uint16_t usbip_port = 0;
  SessionOptions options;

  std::optional<LinkConnection> link;  // used up by an attachment
  std::string server_name;             // from the server's details, empty until they come
  std::uint32_t seen_generation = 0;
  DeviceId wanted{};
  DeviceOffer offer;
  std::uint32_t token = 0;
  usbip_protocol::ExportedDevice exported;
  AttachedPort attached_port = std::make_shared<std::atomic<std::uint32_t>>(0);
};

asio::awaitable<core::Result<void>> bridge_session_loop(std::string server, std::string pc_name, BridgeContext context,
                                                        std::uint16_t usbip_port, SessionOptions options = {});

// The "meta" text of the device about to be attached.
std::string meta_payload(const DeviceOffer& offer, DeviceId wanted, std::string_view server_name,
                         std::string_view server);
// Unknown, Low, Full, High, Wireless, Super, SuperPlus for codes 0 to 6.
std::string_view speed_name(int code);

}  // namespace larkspool::client_vh
