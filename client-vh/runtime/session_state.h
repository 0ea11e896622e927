// What one bridge session is run with and what it keeps while it runs; the session loop and the
// attachment cycle both work on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client-vh/attachment/attachment_runner.h"
#include "client-vh/context/bridge_context.h"
#include "client-vh/devices/mic_player.h"
#include "client-vh/link/connect.h"
#include "client-vh/link/link_handshake.h"
#include "client-vh/link/link_message.h"
#include "client-vh/link/offered_devices.h"
#include "client-vh/link/server_records.h"
#include "client-vh/usbip/usbip_attach.h"
#include "core/async/awaiting_clock.h"
#include "core/async/task_group.h"
#include "core/log/log_sink.h"
#include "usbip-protocol/device.h"

namespace larkspool::client_vh {

// Link messages of the session.
namespace session_type {
constexpr std::uint8_t grant = 0x07;
constexpr std::uint8_t speed_report = 0x53;
}  // namespace session_type

struct SessionOptions {
  std::shared_ptr<core::AwaitingClock> clock = core::steady_awaiting_clock();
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
  // When given, makes `on_phone_event` afresh for each link session; what it holds goes with it.
  std::function<std::function<void(const PhoneEvent&)>()> phone_event_handler;
  // The microphone that plays while the session waits for its device.
  MicPlayerOptions mic;
};

// What one session uses of the bridge: the status and "meta" texts it shows and the events they go
// out on, the session and attachment flags, the server and device cells, the notes queued for the
// phone, and the parts of its connections, its device list, its USB/IP attach and detach, and its
// attachments; the log, and the places of the link store and the phone microphone's witness.
struct SessionParts : PartsOf<part::Events, part::Status, part::Meta, part::Signals, part::Cells, part::NotesToPhone,
                              part::Log, part::Places> {
  SessionParts() = default;
  explicit SessionParts(const BridgeContext& context)
      : PartsOf(context), device_list(context), connect(context), usbip(context), attachment(context) {}
  DeviceListParts device_list;
  ConnectParts connect;
  UsbipParts usbip;
  AttachmentParts attachment;
};

// Everything one session keeps; the attachment cycle works on it too.
struct SessionState {
  std::string server;
  std::string pc_name;
  SessionParts parts;
  std::uint16_t usbip_port = 0;
  SessionOptions options;

  std::optional<LinkConnection> link;  // used up by an attachment
  std::string server_name;             // from the server's details, empty until they come
  std::unique_ptr<MicPlayer> mic;      // made by the first microphone frame while waiting
  std::uint32_t seen_generation = 0;
  DeviceId wanted{};
  DeviceOffer offer;
  std::uint32_t token = 0;
  usbip_protocol::ExportedDevice exported;
  AttachedPort attached_port = no_attached_port();
  core::TaskGroup* attaches = nullptr;  // while the device is served: its attach tasks, which end with it
};

}  // namespace larkspool::client_vh
