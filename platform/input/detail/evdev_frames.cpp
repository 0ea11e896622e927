// Touch frames and pen samples as kernel input events.
#include "platform/input/detail/evdev_frames.h"

#include <algorithm>

namespace larkspool::platform::detail {

namespace {

// Turns touch frames and pen samples into the events that take the kernel from the state it was
// last told to the new one. Both builders compare the input with a state object and update it as
// they go, so a caller whose write may be refused must pass a copy. Positions go through place(),
// which stops at the same last_pixel() limits the layouts declare, so none falls outside its axis.
constexpr std::int32_t max_touch_size = 65535;
constexpr std::int32_t max_tracking_id = 65535;
constexpr std::int32_t max_pressure = 1024;
constexpr std::int32_t max_tilt = 90;
constexpr std::int32_t tilt_per_radian = 57;  // one unit a degree

// A size of zero or less counts as one pixel, so the limit is never below 0; std::clamp in place()
// needs that. A width of 1920 gives 1919.
std::int32_t last_pixel(std::int32_t size) { return std::max(size, 1) - 1; }

// Screen pixels to the device's axes, which start at the area's corner and stop at its edge.
std::int32_t place(std::int32_t coordinate, std::int32_t origin, std::int32_t size) {
  // Widened before subtracting, since two extreme 32-bit values could overflow. With origin 1920
  // and width 1280, coordinate 1900 gives -20 and lands on 0, while 3300 gives 1380 and stops at
  // 1279.
  std::int64_t offset = std::int64_t(coordinate) - origin;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(offset, 0, last_pixel(size)));
}

// The kernel's orientation is a signed quarter turn from north; a touch ellipse is symmetric, so
// a heading of 0..359 degrees folds to -89..90.
std::int32_t ellipse_orientation(std::uint32_t degrees) {
  // 135 becomes -45, 270 becomes 90 and 350 becomes 170, then -10.
  auto folded = static_cast<std::int32_t>(degrees % 180);
  return folded > 90 ? folded - 180 : folded;
}

void add(std::vector<EvdevEvent>& events, std::uint16_t type, std::uint16_t code, std::int32_t value) {
  events.push_back(EvdevEvent{type, code, value});
}

// An empty list stays empty, which is how callers learn that nothing changed; a list already
// closed gets no second report.
void end_frame(std::vector<EvdevEvent>& events) {
  if (!events.empty() && !(events.back().type == EV_SYN && events.back().code == SYN_REPORT))
    add(events, EV_SYN, SYN_REPORT, 0);
}

// The slot's values as this finger gives them; values the finger does not give stay as they were.
TouchSlotState touch_values(const TouchSlotState& was, const TouchFinger& f, const ScreenArea& area) {
  TouchSlotState now = was;
  now.x = place(f.x, area.left, area.width);
  now.y = place(f.y, area.top, area.height);
  // The limit is applied while the value is unsigned, so a huge pressure becomes 1024 and not a
  // negative number.
  if (f.pressure) now.pressure = static_cast<std::int32_t>(std::min<std::uint32_t>(*f.pressure, max_pressure));
  if (f.size) {
    std::int32_t across = std::clamp(f.size->across, 0, max_touch_size);
    std::int32_t along = std::clamp(f.size->along, 0, max_touch_size);
    now.major = std::max(across, along);
    now.minor = std::min(across, along);
  }
  if (f.heading) now.orientation = ellipse_orientation(*f.heading);
  return now;
}

}  // namespace

// Needs at least one contact: slots count from 0, so 10 contacts declare a highest slot of 9.
// ABS_X and ABS_Y have the ranges of the multi-touch positions because touch_events copies one
// finger's position to them.
EvdevLayout touch_layout(std::uint32_t contacts, ScreenArea area) {
  std::int32_t w = last_pixel(area.width), h = last_pixel(area.height);
  return EvdevLayout{{BTN_TOUCH},
                     {{ABS_X, 0, w, pixels_per_mm},
                      {ABS_Y, 0, h, pixels_per_mm},
                      {ABS_MT_SLOT, 0, static_cast<std::int32_t>(contacts) - 1, 0},
                      {ABS_MT_TRACKING_ID, 0, max_tracking_id, 0},
                      {ABS_MT_TOOL_TYPE, 0, MT_TOOL_MAX, 0},
                      {ABS_MT_POSITION_X, 0, w, pixels_per_mm},
                      {ABS_MT_POSITION_Y, 0, h, pixels_per_mm},
                      {ABS_MT_PRESSURE, 0, max_pressure, 0},
                      {ABS_MT_TOUCH_MAJOR, 0, max_touch_size, pixels_per_mm},
                      {ABS_MT_TOUCH_MINOR, 0, max_touch_size, pixels_per_mm},
                      {ABS_MT_ORIENTATION, -90, 90, 0}}};
}

// The tilt limits here and the clamp in pen_events share max_tilt and must stay equal.
EvdevLayout pen_layout(ScreenArea area) {
  return EvdevLayout{{BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2},
                     {{ABS_X, 0, last_pixel(area.width), pixels_per_mm},
                      {ABS_Y, 0, last_pixel(area.height), pixels_per_mm},
                      {ABS_PRESSURE, 0, max_pressure, 0},
                      {ABS_TILT_X, -max_tilt, max_tilt, tilt_per_radian},
                      {ABS_TILT_Y, -max_tilt, max_tilt, tilt_per_radian}}};
}

// Works in two passes: each finger first updates its own slot, then the single-touch axes are
// derived from the slots as they stand after the whole frame.
std::vector<EvdevEvent> touch_events(TouchScreenState& state, std::span<const TouchFinger> fingers) {
  std::vector<EvdevEvent> events;
  for (const auto& f : fingers) {
    if (f.slot >= state.slots.size()) continue;
    auto& slot = state.slots[f.slot];
    // Collected apart so that the slot is selected only when the finger has something to say; an
    // idle finger must not make the frame non-empty.
    std::vector<EvdevEvent> own;
    if (f.phase == FingerPhase::Lifts || f.phase == FingerPhase::Cancelled) {
      if (!slot.active) continue;  // never placed: nothing to lift
      // The palm must come before the tracking id of -1, while the contact it marks still exists.
      if (f.phase == FingerPhase::Cancelled) add(own, EV_ABS, ABS_MT_TOOL_TYPE, MT_TOOL_PALM);
      add(own, EV_ABS, ABS_MT_TRACKING_ID, -1);
      slot.active = false;
      slot.tracking_id = -1;
    } else {
      // The slot's own state decides, not Lands or Moves: a move in an inactive slot starts a
      // contact, and a landing in an active one only moves it.
      auto now = touch_values(slot, f, state.area);
      bool arriving = !slot.active;
      if (arriving) {
        now.active = true;
        now.tracking_id = state.next_tracking_id;
        // Age has its own counter because tracking ids wrap from 65535 to 0, and a wrapped id
        // would look older than the fingers before it.
        now.began = ++state.arrivals;
        state.next_tracking_id = state.next_tracking_id == max_tracking_id ? 0 : state.next_tracking_id + 1;
        add(own, EV_ABS, ABS_MT_TRACKING_ID, now.tracking_id);
        add(own, EV_ABS, ABS_MT_TOOL_TYPE, MT_TOOL_FINGER);  // the slot may still say palm
      }
      // An arriving finger sends each value it gives, even one equal to what the slot last held.
      // Later only changes go out: from (100, 50) to (100, 60) sends just the Y position. The slot
      // must keep its old values until these comparisons are done.
      auto value = [&](std::uint16_t code, std::int32_t then, std::int32_t value, bool given) {
        if (given && (arriving || then != value)) add(own, EV_ABS, code, value);
      };
      value(ABS_MT_POSITION_X, slot.x, now.x, true);
      value(ABS_MT_POSITION_Y, slot.y, now.y, true);
      value(ABS_MT_PRESSURE, slot.pressure, now.pressure, f.pressure.has_value());
      value(ABS_MT_TOUCH_MAJOR, slot.major, now.major, f.size.has_value());
      value(ABS_MT_TOUCH_MINOR, slot.minor, now.minor, f.size.has_value());
      value(ABS_MT_ORIENTATION, slot.orientation, now.orientation, f.heading.has_value());
      slot = now;
    }
    if (own.empty()) continue;
    add(events, EV_ABS, ABS_MT_SLOT, static_cast<std::int32_t>(f.slot));
    events.insert(events.end(), own.begin(), own.end());
  }

  const TouchSlotState* oldest = nullptr;
  // When the oldest finger lifts, the next oldest takes over the single-touch position. BTN_TOUCH
  // changes only with the first finger down and the last one up.
  for (const auto& slot : state.slots)
    if (slot.active && (oldest == nullptr || slot.began < oldest->began)) oldest = &slot;
  bool touching = oldest != nullptr;
  if (touching != state.touching) add(events, EV_KEY, BTN_TOUCH, touching ? 1 : 0);
  state.touching = touching;
  if (oldest != nullptr) {
    if (oldest->x != state.x) add(events, EV_ABS, ABS_X, oldest->x);
    if (oldest->y != state.y) add(events, EV_ABS, ABS_Y, oldest->y);
    state.x = oldest->x;
    state.y = oldest->y;
  }
  end_frame(events);
  return events;
}

// One call can return two frames: the old tool leaving, then the new one arriving.
std::vector<EvdevEvent> pen_events(PenWrittenState& state, const PenSample& p) {
  std::vector<EvdevEvent> events;
  bool in_range = p.touching || p.in_range;
  std::uint16_t tool = !in_range ? 0 : p.eraser ? BTN_TOOL_RUBBER : BTN_TOOL_PEN;

  // Covers both leaving range and changing ends. A touching pen followed by the eraser gives
  // BTN_TOUCH 0, ABS_PRESSURE 0, BTN_TOOL_PEN 0 and a report, then the eraser's own frame.
  if (state.tool != 0 && state.tool != tool) {
    // The tool leaves with nothing left pressed.
    if (state.touch) add(events, EV_KEY, BTN_TOUCH, 0);
    if (state.stylus) add(events, EV_KEY, BTN_STYLUS, 0);
    if (state.stylus2) add(events, EV_KEY, BTN_STYLUS2, 0);
    if (state.pressure != 0) add(events, EV_ABS, ABS_PRESSURE, 0);
    add(events, EV_KEY, state.tool, 0);
    end_frame(events);
    // With no tool recorded, the code below sees the new end as arriving and sends its axes in
    // full.
    state.tool = 0;
    state.touch = state.stylus = state.stylus2 = false;
    state.pressure = 0;
  }
  if (tool == 0) return events;

  bool arriving = state.tool != tool;
  // A hovering pen reports 0 whatever pressure the sample carries; only a touching one falls back
  // to the default.
  std::int32_t pressure = 0;
  if (p.touching)
    pressure = p.pressure ? static_cast<std::int32_t>(std::min<std::uint32_t>(*p.pressure, max_pressure))
                          : pen_default_pressure;
  auto tilt = [](std::int32_t value) { return std::clamp(value, -max_tilt, max_tilt); };
  auto axis = [&](std::uint16_t code, std::int32_t& then, std::int32_t value) {
    if (arriving || then != value) add(events, EV_ABS, code, value);
    then = value;
  };
  axis(ABS_X, state.x, place(p.x, state.area.left, state.area.width));
  axis(ABS_Y, state.y, place(p.y, state.area.top, state.area.height));
  axis(ABS_PRESSURE, state.pressure, pressure);
  axis(ABS_TILT_X, state.tilt_x, tilt(p.tilt_x));
  axis(ABS_TILT_Y, state.tilt_y, tilt(p.tilt_y));
  if (arriving) add(events, EV_KEY, tool, 1);
  state.tool = tool;
  // Leaving cleared these flags, so a button held through a change of ends is pressed again for
  // the new tool.
  auto key = [&](std::uint16_t code, bool& then, bool value) {
    if (then != value) add(events, EV_KEY, code, value ? 1 : 0);
    then = value;
  };
  key(BTN_STYLUS, state.stylus, p.stylus);
  key(BTN_STYLUS2, state.stylus2, p.stylus2);
  key(BTN_TOUCH, state.touch, p.touching);
  end_frame(events);
  return events;
}

}  // namespace larkspool::platform::detail
