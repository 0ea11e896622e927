// Injected mouse, keyboard, touch and pen input, and the system's pointer images. The mouse and
// the keys are the X server's own verbs (what XTest does: motion, buttons by number, keys by
// keycode or keysym); touch and pen are evdev devices (slots, tools, buttons) on uinput.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace larkspool::platform {

// The part of the X screen the pointer, the touch screen and the pen cover, in pixels.
struct ScreenArea {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const ScreenArea&) const = default;
};

// X's pointer buttons by number; 4 to 7 are the wheel's, which scroll() clicks.
namespace x_button {
constexpr unsigned int left = 1;
constexpr unsigned int middle = 2;
constexpr unsigned int right = 3;
constexpr unsigned int back = 8;
constexpr unsigned int forward = 9;
}  // namespace x_button

// The pointer images the pad-as-mouse mode replaces.
enum class SystemCursor { Normal, IBeam };

// Each verb reaches the server before it returns (its requests flushed together), is safe from
// any thread, and is false when the server refused it or is gone.
class Input {
 public:
  virtual ~Input() = default;
  // The pointer to that pixel of the screen.
  virtual bool move_to(std::int32_t x, std::int32_t y) = 0;
  // The pointer by that many pixels, exactly (no acceleration); a move of nothing sends nothing.
  virtual bool move_by(std::int32_t dx, std::int32_t dy) = 0;
  // A press or release of the button of that X number.
  virtual bool button(unsigned int number, bool down) = 0;
  // Wheel clicks, the vertical ones first: up (button 4) when positive, down (5) when negative;
  // then right (7) when positive, left (6) when negative.
  virtual bool scroll(std::int32_t vertical, std::int32_t horizontal) = 0;
  // The keycode the server gives the key of that XKB name ("AE01", "RTRN"); 0 when it has none.
  virtual std::uint8_t keycode_named(std::string_view xkb_name) = 0;
  // A press or release of the key of that keycode. A press of a key already down is a repeat,
  // shown as X shows one: a release, then the press.
  virtual bool key(std::uint8_t keycode, bool down) = 0;
  // A press or release of the key that types that keysym: the server's own, else a keycode with
  // no symbols of its own lent to it.
  virtual bool keysym(std::uint32_t keysym, bool down) = 0;
  // Each character pressed and let go, whatever the keyboard's layout; false when one could not be.
  virtual bool text(std::u32string_view characters) = 0;
  // The whole screen in pixels.
  virtual ScreenArea screen() = 0;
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

// Where one finger of a touch frame is: landing (a new contact), moving, lifted, or cancelled
// (lifted as a palm, which readers take for no tap).
enum class FingerPhase : std::uint8_t { Lands, Moves, Lifts, Cancelled };

// The extent of a contact in pixels, across and along the screen.
struct ContactSize {
  std::int32_t across = 0, along = 0;
  bool operator==(const ContactSize&) const = default;
};

// One finger of a frame; what it does not give stays as the device last said.
struct TouchFinger {
  std::uint32_t slot = 0;  // 0 up to the device's contacts
  FingerPhase phase = FingerPhase::Moves;
  std::int32_t x = 0, y = 0;              // screen pixels
  std::optional<std::uint32_t> pressure;  // 0..1024
  std::optional<ContactSize> size;        // the longer side is the ellipse's major axis
  std::optional<std::uint32_t> heading;   // degrees clockwise from up
  bool operator==(const TouchFinger&) const = default;
};

// One pen sample: which end is near the screen, whether it touches it, and its two side buttons.
struct PenSample {
  bool in_range = false;  // touching puts it in range too
  bool touching = false;
  bool eraser = false;                    // the other end: the rubber tool
  bool stylus = false;                    // the barrel button
  bool stylus2 = false;                   // the second side button
  std::int32_t x = 0, y = 0;              // screen pixels
  std::optional<std::uint32_t> pressure;  // 0..1024; none: the middle of the range while touching
  std::int32_t tilt_x = 0, tilt_y = 0;    // degrees from upright, towards +x and +y
  bool operator==(const PenSample&) const = default;
};

class TouchDevice {
 public:
  virtual ~TouchDevice() = default;
  // One frame of every finger; false when the system refused it.
  virtual bool inject(std::span<const TouchFinger> fingers) = 0;
};

class PenDevice {
 public:
  virtual ~PenDevice() = default;
  virtual bool inject(const PenSample& sample) = 0;
};

// A touch screen of up to `contacts` fingers and a pen over that area of the screen, made on the
// device node `uinput` (the platform options' uinput); unavailable where it does not open.
core::Result<std::unique_ptr<TouchDevice>> open_touch_device(const std::filesystem::path& uinput,
                                                             std::uint32_t contacts, ScreenArea area);
core::Result<std::unique_ptr<PenDevice>> open_pen_device(const std::filesystem::path& uinput, ScreenArea area);

}  // namespace larkspool::platform
