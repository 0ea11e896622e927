// What the phone server tells the PC about itself, its USB device and the phone's own input, and
// the decoders that turn received bytes into these records. Pure: no I/O, no log, no state; every
// malformed input gives no record and the caller decides what that means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "client-vh/link/byte_stream.h"
#include "core/result.h"

namespace larkspool::client_vh {

// Record frames announce the size of their content once LZ4-decompressed.
namespace record_size {
constexpr std::uint32_t device_offer = 572;
constexpr std::uint32_t server_details = 757;
constexpr std::uint32_t descriptor_dump = 65911;
}  // namespace record_size

constexpr std::uint8_t device_in_use_state = 3;

// One USB device the server offers.
struct DeviceOffer {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::string manufacturer;
  std::string product;
  std::uint32_t token = 0;  // the server's handle for the device
  bool in_use = false;      // held by another PC

  bool operator==(const DeviceOffer&) const = default;
};

struct ServerDetails {
  std::string server_name;
};

// One input event of the phone (link message 0x50).
namespace phone_event {
struct RelativeMove {
  std::int16_t dx = 0, dy = 0;
};
struct PointerButton {
  std::uint8_t button = 0;  // 1 left, 2 right, 3 middle, 4 and 5 the extra ones
  bool pressed = false;
};
struct Wheel {
  std::int16_t vertical = 0, horizontal = 0;
};
struct PadState {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0, right_trigger = 0;
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
};
struct Key {
  std::uint16_t virtual_key = 0;
  bool pressed = false;
};
struct AbsolutePointer {
  std::uint16_t x = 0, y = 0;  // 0..65535 across the screen
};
struct Flag {
  bool set = false;
};
struct QualityRequest {
  std::uint32_t bitrate_kbps = 0;
  std::uint16_t fps = 0;
  std::uint8_t reason = 0;
  std::uint8_t repair_percent = 0;  // 0: none asked
};
struct EncoderRequest {  // 0 in any field: not asked
  std::uint8_t preset = 0;
  std::uint8_t passes = 0;
  std::uint8_t zone_split = 0;  // 2 on, other non-zero off
  std::uint16_t headroom_percent = 0;
  std::uint8_t qp_floor = 0;
};
struct ClipboardText {
  bool already_cut = false;
  std::string text;
};
struct ClipboardRequest {};
}  // namespace phone_event

// Kinds 1 to 11 in order.
using PhoneEventKind =
    std::variant<phone_event::RelativeMove, phone_event::PointerButton, phone_event::Wheel, phone_event::PadState,
                 phone_event::Key, phone_event::AbsolutePointer, phone_event::Flag, phone_event::QualityRequest,
                 phone_event::EncoderRequest, phone_event::ClipboardText, phone_event::ClipboardRequest>;

struct PhoneEvent {
  PhoneEventKind event;
  std::uint32_t stamp = 0;
  std::uint16_t seq = 0;  // wraps at 65536
};

// A remote-control action started on the phone (link message 0x47).
struct PhoneAction {
  std::string text;     // key=value pieces separated by ';'
  std::uint32_t value;  // the action id, repeated in the answers
};

constexpr std::uint8_t phone_event_type = 0x50;
constexpr std::uint8_t phone_action_type = 0x47;
constexpr std::size_t max_clipboard_text = 64000;
constexpr std::size_t max_action_text = 512;

// `content` is a record frame's content, one LZ4 block; it must decompress to exactly 572 (757)
// bytes.
std::optional<DeviceOffer> decode_device_offer(ByteView content);
std::optional<ServerDetails> decode_server_details(ByteView content);
// `message` is a whole link message, header included.
std::optional<PhoneEvent> decode_phone_event(ByteView message);
std::optional<PhoneAction> decode_phone_action(ByteView message);

// One LZ4 block that must decompress to exactly `declared` bytes.
core::Result<Bytes> decompress_record(ByteView content, std::uint32_t declared);

// UTF-8 up to the first NUL (or the whole field), each invalid sequence replaced by U+FFFD.
std::string nul_padded_text(ByteView field);

}  // namespace larkspool::client_vh
