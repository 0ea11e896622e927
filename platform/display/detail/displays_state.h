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

#include "platform/display/displays.h"
#include "platform/display/displays_emulated.h"

namespace larkspool::platform::detail {

struct DisplayTransaction {
  EmulatedDisplaySystem& state;
  std::vector<std::string> changes;
  bool dirty = false;
  bool x_serves = false;  // XRandR serves this pass: the state mirrors the X display
  // When XRandR serves: the outputs without a monitor that have a CRTC free for them, and whether
  // the virtual display's kept output is lit (or a mode made for it left) with no display of the
  // state on it, as a killed process leaves it.
  std::vector<std::string> x_free_outputs;
  bool x_virtual_stray = false;
  bool x_screen_stale = false;  // the screen may hold more than the outputs show: put it to their size

  // A change the journal records.
  void note(std::string text) {
    changes.push_back(std::move(text));
    dirty = true;
  }
  // A change of bookkeeping only.
  void touch() { dirty = true; }
};

// Takes the lock, reads the state (and the X display's outputs when XRandR serves), applies pending
// virtual-display changes, runs body, puts a changed layout on the X server and writes the state
// back (.tmp + rename) when anything changed, then journals the changes. False when the X server
// did not take the layout: the state is then left as it was.
bool with_display_state(const std::function<void(DisplayTransaction&)>& body);

// The XRandR side of one pass; none when the emulated system serves (displays_x.cpp).
class XPass;
struct XPassDeleter {
  void operator()(XPass* pass) const;
};
std::unique_ptr<XPass, XPassDeleter> begin_x_pass(DisplayTransaction& tx);
// Puts the state's layout on the X server when it differs from what the pass read; false when the
// server did not take it.
bool finish_x_pass(XPass& pass, DisplayTransaction& tx);
// What the last pass decided.
DisplayBackendChoice last_backend_choice();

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

}  // namespace larkspool::platform::detail
