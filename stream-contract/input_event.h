// The 24-byte input record a session's client and the phone produce and the program's injector
// takes, and builders of each kind. The host owns it: it never reaches the injector itself, only
// the channel the program joins to one.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "core/async/channel.h"
#include "core/little_endian.h"

namespace larkspool::stream_contract {

// Byte 0 is the kind; the other fields depend on the kind (little-endian). The injector reads
// only the fields named for each kind.
struct InputEvent {
  enum Kind : std::uint8_t {
    RelativeMove = 0,
    AbsoluteScaled = 1,  // only the phone side's own producers make it
    AbsolutePixels = 2,
    MouseButton = 3,
    Wheel = 4,
    Key = 5,
    Character = 6,
    Touch = 7,
    Pen = 8,
    // In-process only, never injected: the producer has ended, so what it still holds is let go.
    ProducerEnded = 0x80,
  };

  std::array<std::uint8_t, 24> bytes{};

  std::uint8_t kind() const { return bytes[0]; }
  std::uint8_t u8(std::size_t at) const { return bytes[at]; }
  std::uint16_t u16(std::size_t at) const { return core::get_le16(&bytes[at]); }
  std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
  std::uint32_t u32(std::size_t at) const { return core::get_le32(&bytes[at]); }
  std::int32_t i32(std::size_t at) const { return static_cast<std::int32_t>(u32(at)); }

  void put_u8(std::size_t at, std::uint8_t value) { bytes[at] = value; }
  void put_u16(std::size_t at, std::uint16_t value) { core::put_le16(&bytes[at], value); }
  void put_u32(std::size_t at, std::uint32_t value) { core::put_le32(&bytes[at], value); }
  void put_i32(std::size_t at, std::int32_t value) { put_u32(at, static_cast<std::uint32_t>(value)); }

  bool operator==(const InputEvent&) const = default;
};

// Kind 0: i32 dx at 4, i32 dy at 8.
inline InputEvent relative_move_event(std::int32_t dx, std::int32_t dy) {
  InputEvent event;
  event.put_u8(0, InputEvent::RelativeMove);
  event.put_i32(4, dx);
  event.put_i32(8, dy);
  return event;
}

// Kind 1: u16 x at 2, u16 y at 4, both on the 0..65535 scale of the whole desktop.
inline InputEvent absolute_scaled_event(std::uint16_t x, std::uint16_t y) {
  InputEvent event;
  event.put_u8(0, InputEvent::AbsoluteScaled);
  event.put_u16(2, x);
  event.put_u16(4, y);
  return event;
}

// Kind 2: i32 X at 4, i32 Y at 8, desktop pixels.
inline InputEvent absolute_pixels_event(std::int32_t x, std::int32_t y) {
  InputEvent event;
  event.put_u8(0, InputEvent::AbsolutePixels);
  event.put_i32(4, x);
  event.put_i32(8, y);
  return event;
}

// Kind 3: button index (0 left, 1 right, 2 middle, 3 and 4 the extra buttons) at 1, pressed at 2.
inline InputEvent mouse_button_event(std::uint8_t index, bool pressed) {
  InputEvent event;
  event.put_u8(0, InputEvent::MouseButton);
  event.put_u8(1, index);
  event.put_u8(2, pressed ? 1 : 0);
  return event;
}

// Kind 4: i16 vertical at 2, i16 horizontal at 4.
inline InputEvent wheel_event(std::int16_t vertical, std::int16_t horizontal) {
  InputEvent event;
  event.put_u8(0, InputEvent::Wheel);
  event.put_u16(2, static_cast<std::uint16_t>(vertical));
  event.put_u16(4, static_cast<std::uint16_t>(horizontal));
  return event;
}

// Kind 5: down at 1, u16 virtual-key code at 2.
inline InputEvent key_event(std::uint16_t virtual_key, bool down) {
  InputEvent event;
  event.put_u8(0, InputEvent::Key);
  event.put_u8(1, down ? 1 : 0);
  event.put_u16(2, virtual_key);
  return event;
}

// Kind 6: u32 Unicode scalar value at 4.
inline InputEvent character_event(char32_t scalar) {
  InputEvent event;
  event.put_u8(0, InputEvent::Character);
  event.put_u32(4, static_cast<std::uint32_t>(scalar));
  return event;
}

struct TouchFields {
  std::uint8_t phase = 0;
  std::uint32_t pointer_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint16_t pressure = 0;  // 0..1024
  std::uint16_t rotation = 0;
  std::uint16_t area_major = 0;
  std::uint16_t area_minor = 0;
};

// Kind 7: phase at 1, pointer id at 4, X at 8, Y at 12, pressure at 16, rotation at 18, contact
// area major at 20 and minor at 22.
inline InputEvent touch_event(const TouchFields& t) {
  InputEvent event;
  event.put_u8(0, InputEvent::Touch);
  event.put_u8(1, t.phase);
  event.put_u32(4, t.pointer_id);
  event.put_i32(8, t.x);
  event.put_i32(12, t.y);
  event.put_u16(16, t.pressure);
  event.put_u16(18, t.rotation);
  event.put_u16(20, t.area_major);
  event.put_u16(22, t.area_minor);
  return event;
}

struct PenFields {
  std::uint8_t buttons = 0;
  std::uint8_t tilt = 0;
  std::uint8_t phase = 0;
  bool eraser = false;
  std::uint16_t pressure = 0;  // 0..1024
  std::uint16_t rotation = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Kind 8: buttons at 1, tilt at 2, phase at 3, eraser at 4, pressure at 6, rotation at 8, X at 12,
// Y at 16.
inline InputEvent pen_event(const PenFields& p) {
  InputEvent event;
  event.put_u8(0, InputEvent::Pen);
  event.put_u8(1, p.buttons);
  event.put_u8(2, p.tilt);
  event.put_u8(3, p.phase);
  event.put_u8(4, p.eraser ? 1 : 0);
  event.put_u16(6, p.pressure);
  event.put_u16(8, p.rotation);
  event.put_i32(12, p.x);
  event.put_i32(16, p.y);
  return event;
}

inline InputEvent producer_ended_event() {
  InputEvent event;
  event.put_u8(0, InputEvent::ProducerEnded);
  return event;
}

// Towards whatever injects the input; a send after it has ended drops the record.
using InputEventSender = core::MpscSender<InputEvent>;
using InputEventReceiver = core::MpscReceiver<InputEvent>;

}  // namespace larkspool::stream_contract
