// Control messages of a streaming session: what the client sends (input, key-frame requests,
// reference invalidations) and what the host sends (HDR mode, termination, telemetry), and the
// conversion of client input into InputEvent records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "stream-contract/end_reason.h"
#include "stream-contract/input_event.h"
#include "stream-contract/stream_shared.h"
#include "stream-host/state/host_config.h"

namespace larkspool::stream_host {

enum ControlMessageType : std::uint16_t {
  ControlInput = 0x0206,
  ControlInvalidateReferences = 0x0301,
  ControlRequestKeyFrame = 0x0302,
  ControlHdrMode = 0x010E,
  ControlTermination = 0x0109,
  ControlTelemetry = 0x0CD1,
};

constexpr std::uint32_t termination_pipeline_failed = 0x800E9403;
constexpr std::uint32_t termination_ended = 0x80030023;

// What a session keeps for its control messages.
struct ControlState {
  stream_contract::InputAllow input;  // as at the launch, then as the host's switches change
  bool telemetry = false;             // the stream asked for telemetry
  bool hdr_notice_sent = false;       // once per stream
  bool message_heard = false;         // a message got past its checks since the runtime last looked
  std::uint64_t invalidation_requests = 0;
  // What the client holds down on the PC through this session, as passed on.
  std::set<std::uint16_t> keys_held;
  std::uint8_t buttons_held = 0;  // bit i: button index i
};

// One client input event, as read from a 0x0206 message.
struct ClientInput {
  struct Key {
    std::uint8_t virtual_key = 0;
    bool down = false;
  };
  struct AbsoluteMouse {
    std::int16_t x = 0, y = 0, width = 0, height = 0;
  };
  struct RelativeMouse {
    std::int16_t dx = 0, dy = 0;
  };
  struct Button {
    std::uint8_t number = 0;
    bool down = false;
  };
  struct Scroll {
    std::int16_t amount = 0;
    bool horizontal = false;
  };
  struct Text {
    std::string utf8;  // as sent, possibly ill-formed
  };
  struct Touch {
    std::uint8_t event_type = 0;
    std::uint16_t rotation = 0;
    std::uint32_t pointer_id = 0;
    float x = 0, y = 0, pressure = 0, area_major = 0, area_minor = 0;
  };
  struct Pen {
    std::uint8_t event_type = 0, tool = 0, buttons = 0;
    float x = 0, y = 0, pressure = 0;
    std::uint16_t rotation = 0;
    std::uint8_t tilt = 0;
  };
  struct Gamepad {};            // read, never injected
  struct ControllerArrival {};  // read, never injected
  struct Other {};              // an event type the host does not handle

  std::variant<Key, AbsoluteMouse, RelativeMouse, Button, Scroll, Text, Touch, Pen, Gamepad, ControllerArrival, Other>
      value;
};

// The input event of a 0x0206 message (the whole message, type and length included); absent when
// it is shorter than its event type requires or its inner length word does not match.
std::optional<ClientInput> parse_client_input(std::span<const std::uint8_t> message);

// The records one client input becomes under the session's switches and the stream's geometry.
std::vector<stream_contract::InputEvent> input_events_for(
    const ClientInput& input, const stream_contract::InputAllow& allow,
    const std::optional<stream_contract::PointerGeometry>& geometry);

// The releases of what the client holds on a device `allowed` switches off, which it then holds no
// more: the client's own release comes while the device is off, and is dropped.
std::vector<stream_contract::InputEvent> releases_switched_off(ControlState& state,
                                                               const stream_contract::InputAllow& allowed);

// A client position in screen pixels, clamped inside the output rectangle.
std::pair<std::int32_t, std::int32_t> clamp_unit_pair(const stream_contract::PointerGeometry& geometry, float x,
                                                      float y);

// The desktop pixel of an absolute move, clamped inside the output rectangle. The reference the
// client sends is its picture's last coordinate (1279 for 1280 columns); the position scales over
// reference + 1 units and rounds to the nearest pixel, a half pixel up.
std::pair<std::int32_t, std::int32_t> absolute_pointer_pixel(const stream_contract::PointerGeometry& geometry,
                                                             const ClientInput::AbsoluteMouse& move);

// p x 1024 rounded, limited to 1..1024, for a positive finite p; else 0.
std::uint16_t scaled_pressure(float p);
// a x the geometry's x pixels rounded, limited to 0..65535, for a positive finite a; else 0.
std::uint16_t scaled_area(float a, std::uint32_t x_pixels);

// Handles one accepted plaintext message: input goes to `input` (when there is a sender),
// requests to the stream (when there is one). Malformed messages change nothing.
void dispatch_control_message(ControlState& state, stream_contract::StreamShared* stream,
                              std::span<const std::uint8_t> message, const stream_contract::InputEventSender* input,
                              std::chrono::steady_clock::time_point now);

// 0x0109 with the big-endian termination code for the reason.
Bytes termination_message(stream_contract::EndReason reason);

// 0x010E: the HDR flag's low byte, then the 13 values, or 26 zero bytes when HDR is off.
Bytes hdr_mode_message(const stream_contract::HdrMetadata& metadata);

// The HDR notice's log line.
std::string hdr_notice_text(const stream_contract::HdrMetadata& metadata);

// 0x0CD1 with the 48-byte report of one second.
Bytes telemetry_message(const stream_contract::SecondFigures& second, std::uint64_t datagrams_dropped,
                        std::uint64_t repeated_frames, std::uint32_t repair_percent, std::uint32_t encoder_kbps);

}  // namespace larkspool::stream_host
