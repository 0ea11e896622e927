// One locked pass over the emulated display system's state file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/displays/display_calls.h"
#include "testkit/displays/emulated_displays.h"

namespace larkspool::testkit::detail {

struct DisplayTransaction {
  const PlatformOptions& places;  // where this system keeps its state, its driver and its tools
  EmulatedDisplaySystem& state;
  std::vector<std::string> changes;
  bool dirty = false;

  // A change the journal records.
  void note(std::string text) {
    changes.push_back(std::move(text));
    dirty = true;
  }
  // A change of bookkeeping only.
  void touch() { dirty = true; }
};

// Takes the lock, reads the state, applies pending virtual-display changes, runs body and writes
// the state back (.tmp + rename) when anything changed, then journals the changes.
void with_display_state(const PlatformOptions& places, const std::function<void(DisplayTransaction&)>& body);

// The device a display removed from the state leaves: its paths and their targets go with it.
void remove_device(EmulatedDisplaySystem& state, const std::string& device);

// The next refusal code queued for this call, taken off the queue; 0 when none is queued.
std::int32_t take_refusal(DisplayTransaction& tx, std::string_view call);

// Number n of "\\.\DISPLAYn"; 0 when the name has another form.
std::uint32_t device_number(std::string_view device);

// A desktop position from a sum or difference of two, held at the ends of the range: a damaged
// state file's positions must not overflow.
inline std::int32_t desktop_position(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Recomputes which devices are attached from the active paths, keeps one primary and, unless in
// the middle of an apply, moves the desktop so that it sits at (0, 0).
void settle_attachment(DisplayTransaction& tx, bool move_to_origin = true);

// Milliseconds by the emulation's clock: a test's, when one is in the state, else the system's
// monotonic clock (shared by every process).
std::int64_t clock_ms(const DisplayTransaction& tx);

EmulatedDevice* find_device(EmulatedDisplaySystem& state, std::string_view device);
EmulatedTarget* find_target(EmulatedDisplaySystem& state, std::uint32_t id);

}  // namespace larkspool::testkit::detail
