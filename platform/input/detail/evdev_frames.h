// What the uinput touch screen and pen say to the kernel: the event sequences for the injector's
// touch frames and pen samples, and the axes each device declares. Kept apart from the writing so
// the sequences can be checked where no /dev/uinput opens.
#pragma once

#include <linux/input.h>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/input/input.h"

namespace larkspool::platform::detail {

struct EvdevEvent {
  std::uint16_t type = 0, code = 0;
  std::int32_t value = 0;
  bool operator==(const EvdevEvent&) const = default;
};

struct AbsAxis {
  std::uint16_t code = 0;
  std::int32_t minimum = 0, maximum = 0;
  std::int32_t resolution = 0;  // units a millimetre (a radian for tilt); 0: none
  bool operator==(const AbsAxis&) const = default;
};

// The keys and axes a device is created with.
struct EvdevLayout {
  std::vector<std::uint16_t> keys;
  std::vector<AbsAxis> axes;
};

// Screen pixels a millimetre, as a 96 dpi screen has them: readers that want a physical size
// (a tablet is refused without one) get a plausible one.
constexpr std::int32_t pixels_per_mm = 4;
// Pressure when a contact gives none: the middle of the range, as a device without pressure reads.
constexpr std::int32_t pen_default_pressure = 512;

EvdevLayout touch_layout(std::uint32_t contacts, ScreenArea area);
EvdevLayout pen_layout(ScreenArea area);

// What the kernel has been told about one finger slot.
struct TouchSlotState {
  bool active = false;
  std::int32_t tracking_id = -1;
  std::uint64_t began = 0;  // order of arrival: the oldest finger drives the single-touch axes
  std::int32_t x = 0, y = 0, pressure = 0, major = 0, minor = 0, orientation = 0;
};

// What the kernel has been told about the whole screen. A frame is computed on a copy and kept
// only once it was written, so a refused write leaves this as the kernel has it.
struct TouchScreenState {
  TouchScreenState(std::uint32_t contacts, ScreenArea area) : area(area), slots(contacts) {}
  ScreenArea area;
  std::vector<TouchSlotState> slots;
  std::int32_t next_tracking_id = 0;
  std::uint64_t arrivals = 0;
  bool touching = false;
  std::int32_t x = -1, y = -1;  // the single-touch axes
};

// The events that bring the screen to this frame, ending in SYN_REPORT; empty when nothing
// changes. Lifted fingers end their tracking; cancelled ones turn into a palm first, which
// readers take as a cancel rather than a tap. Fingers beyond the slots are skipped.
std::vector<EvdevEvent> touch_events(TouchScreenState& state, std::span<const TouchFinger> fingers);

// What the kernel has been told about the pen.
struct PenWrittenState {
  explicit PenWrittenState(ScreenArea area) : area(area) {}
  ScreenArea area;
  std::uint16_t tool = 0;  // BTN_TOOL_PEN, BTN_TOOL_RUBBER, or 0 out of range
  bool touch = false, stylus = false, stylus2 = false;
  std::int32_t x = 0, y = 0, pressure = 0, tilt_x = 0, tilt_y = 0;
};

// The events of one pen sample, ending in SYN_REPORT; empty when nothing changes. Turning to the
// other end while in range takes the old tool out in a frame of its own first.
std::vector<EvdevEvent> pen_events(PenWrittenState& state, const PenSample& sample);

}  // namespace larkspool::platform::detail
