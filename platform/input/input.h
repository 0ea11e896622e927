// Injected mouse, keyboard, touch and pen input, and the system's pointer images: shaped after
// SendInput's records, touch injection, a synthetic pen and the system cursors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "core/result.h"

namespace larkspool::platform {

// Flags of a mouse record.
namespace mouse_flag {
constexpr std::uint32_t move = 0x0001;
constexpr std::uint32_t left_down = 0x0002;
constexpr std::uint32_t left_up = 0x0004;
constexpr std::uint32_t right_down = 0x0008;
constexpr std::uint32_t right_up = 0x0010;
constexpr std::uint32_t middle_down = 0x0020;
constexpr std::uint32_t middle_up = 0x0040;
constexpr std::uint32_t x_down = 0x0080;
constexpr std::uint32_t x_up = 0x0100;
constexpr std::uint32_t wheel = 0x0800;
constexpr std::uint32_t hwheel = 0x1000;
constexpr std::uint32_t virtual_desk = 0x4000;
constexpr std::uint32_t absolute = 0x8000;
}  // namespace mouse_flag

// Mouse data of the extra buttons.
constexpr std::uint32_t xbutton1 = 1;
constexpr std::uint32_t xbutton2 = 2;
// One wheel notch.
constexpr std::int32_t wheel_delta = 120;

// Flags of a keyboard record.
namespace key_flag {
constexpr std::uint32_t extended = 0x0001;
constexpr std::uint32_t key_up = 0x0002;
constexpr std::uint32_t unicode = 0x0004;
constexpr std::uint32_t scan_code = 0x0008;
}  // namespace key_flag

struct MouseInput {
  std::int32_t dx = 0, dy = 0;   // pixels, or 0..65535 with `absolute`
  std::uint32_t mouse_data = 0;  // wheel amount (a signed value) or the extra button
  std::uint32_t flags = 0;
  bool operator==(const MouseInput&) const = default;
};

struct KeyboardInput {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan = 0;  // a set-1 scan code, or a UTF-16 unit with `unicode`
  std::uint32_t flags = 0;
  bool operator==(const KeyboardInput&) const = default;
};

using InputRecord = std::variant<MouseInput, KeyboardInput>;

struct VirtualDesktop {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
};

// The scan code of a virtual-key code on a US keyboard (set 1, without the E0 prefix); 0 when
// the key has none.
std::uint16_t map_virtual_key(std::uint16_t virtual_key);

// The pointer images the pad-as-mouse mode replaces.
enum class SystemCursor { Normal, IBeam };

class Input {
 public:
  virtual ~Input() = default;
  // Sends the records in order as one batch, safe from any thread; the number the system took.
  virtual std::uint32_t send_input(std::span<const InputRecord> records) = 0;
  // The whole desktop in pixels.
  virtual VirtualDesktop virtual_desktop() = 0;
  // Whether the pointer shown now is the text I-beam; false when that cannot be told.
  virtual bool ibeam_cursor_showing() = 0;
  // A size × size image, 4 bytes a pixel (blue, green, red, alpha; rows from the top), hot spot in
  // the middle, put in place of that system cursor; false when the system refused.
  virtual bool install_cursor(std::span<const std::uint8_t> bgra, std::uint32_t size, SystemCursor which) = 0;
  // Every system cursor back to the system's own image, whoever replaced it: the X server keeps a
  // changed cursor after the program that changed it has ended.
  virtual void restore_system_cursors() = 0;
  // The size of a system cursor in pixels; 0 when unknown.
  virtual std::uint32_t cursor_size() = 0;
};

// The X display named `x_display` (empty: none, unavailable), on a connection of its own.
core::Result<std::unique_ptr<Input>> open_input(const std::string& x_display = {});

// Touch and pen, shaped after touch injection and a synthetic pen.
namespace pointer_flag {
constexpr std::uint32_t new_pointer = 0x00000001;
constexpr std::uint32_t in_range = 0x00000002;
constexpr std::uint32_t in_contact = 0x00000004;
constexpr std::uint32_t second_button = 0x00000020;
constexpr std::uint32_t third_button = 0x00000040;
constexpr std::uint32_t canceled = 0x00008000;
constexpr std::uint32_t down = 0x00010000;
constexpr std::uint32_t update = 0x00020000;
constexpr std::uint32_t up = 0x00040000;
}  // namespace pointer_flag

namespace touch_mask {
constexpr std::uint32_t contact_area = 0x1;
constexpr std::uint32_t orientation = 0x2;
constexpr std::uint32_t pressure = 0x4;
}  // namespace touch_mask

namespace pen_flag {
constexpr std::uint32_t barrel = 0x1;
constexpr std::uint32_t inverted = 0x2;
constexpr std::uint32_t eraser = 0x4;
}  // namespace pen_flag

namespace pen_mask {
constexpr std::uint32_t pressure = 0x1;
constexpr std::uint32_t rotation = 0x2;
constexpr std::uint32_t tilt_x = 0x4;
constexpr std::uint32_t tilt_y = 0x8;
}  // namespace pen_mask

struct TouchPointer {
  std::uint32_t pointer_id = 0;  // the slot, 0..9
  std::uint32_t pointer_flags = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t touch_mask = 0;
  std::int32_t contact_left = 0, contact_top = 0, contact_right = 0, contact_bottom = 0;
  std::uint32_t orientation = 0;
  std::uint32_t pressure = 0;
  bool operator==(const TouchPointer&) const = default;
};

struct PenPointer {
  std::uint32_t pointer_flags = 0;
  std::uint32_t pen_flags = 0;
  std::uint32_t pen_mask = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t pressure = 0;
  std::int32_t tilt_x = 0, tilt_y = 0;
  bool operator==(const PenPointer&) const = default;
};

class TouchDevice {
 public:
  virtual ~TouchDevice() = default;
  // One frame of every contact; false when the system refused it.
  virtual bool inject(std::span<const TouchPointer> contacts) = 0;
};

class PenDevice {
 public:
  virtual ~PenDevice() = default;
  virtual bool inject(const PenPointer& sample) = 0;
};

// A touch screen of up to `contacts` fingers and a pen over the desktop, made on the device node
// `uinput` (the platform options' uinput); unavailable where it does not open.
core::Result<std::unique_ptr<TouchDevice>> open_touch_device(const std::filesystem::path& uinput,
                                                             std::uint32_t contacts, VirtualDesktop desktop);
core::Result<std::unique_ptr<PenDevice>> open_pen_device(const std::filesystem::path& uinput, VirtualDesktop desktop);

}  // namespace larkspool::platform
