// The display queries on the display system.
#include "stream-contract/display_enumeration.h"

namespace larkspool::stream_contract {

// Each query opens a display system from the caller's options, asks it once and keeps nothing for
// the next. A list that could not be read comes back empty, so callers cannot tell a failure from
// a PC with nothing to list.
std::vector<DisplayInfo> enumerate_displays(const DisplayChoice& platform) {
  return platform::open_display_system({.platform = platform})->list_displays().value_or(std::vector<DisplayInfo>{});
}

std::optional<DisplayHdrState> read_display_hdr_state(std::string_view device, const DisplayChoice& platform) {
  // Held in a local, so the display system outlives the control used below.
  auto displays = platform::open_display_system({.platform = platform});
  auto* control = displays->hdr_control();
  if (control == nullptr) return std::nullopt;
  auto state = control->hdr(device);
  if (!state) return std::nullopt;
  return *state;
}

bool hdr_control_present(const DisplayChoice& platform) {
  return platform::open_display_system({.platform = platform})->hdr_control() != nullptr;
}

std::vector<MonitorEntry> list_monitors(const DisplayChoice& platform) {
  return platform::open_display_system({.platform = platform})->list_monitors().value_or(std::vector<MonitorEntry>{});
}

bool virtual_monitor_present(const DisplayChoice& platform) {
  // A failed listing is an empty list, so the loop does not run and the answer is false.
  for (const auto& monitor : list_monitors(platform))
    if (monitor.virtual_display) return true;
  return false;
}

std::vector<DisplayMode> list_display_modes(std::string_view device, const DisplayChoice& platform) {
  return platform::open_display_system({.platform = platform})->list_modes(device).value_or(std::vector<DisplayMode>{});
}

}  // namespace larkspool::stream_contract
