// The display queries on the display system.
#include "stream-contract/display_enumeration.h"

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "core/text/json_writer.h"

namespace larkspool::stream_contract {

std::vector<DisplayInfo> enumerate_displays(const DisplayChoice& platform) {
  return platform::open_display_system({.platform = platform})->list_displays().value_or(std::vector<DisplayInfo>{});
}

std::optional<DisplayHdrState> read_display_hdr_state(std::string_view device, const DisplayChoice& platform) {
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
  for (const auto& monitor : list_monitors(platform))
    if (monitor.virtual_display) return true;
  return false;
}

std::vector<DisplayMode> list_display_modes(std::string_view device, const DisplayChoice& platform) {
  return platform::open_display_system({.platform = platform})->list_modes(device).value_or(std::vector<DisplayMode>{});
}

std::string display_json_line(const DisplayInfo& display) {
  return fmt::format("{{\"device\":{},\"name\":{},\"primary\":{},\"width\":{},\"height\":{},\"refresh\":{}}}",
                     core::json_escape_into(display.device), core::json_escape_into(display.name),
                     display.primary ? "true" : "false", display.width, display.height, display.refresh);
}

std::string off_display_json_line(const DisplayInfo& display) {
  return fmt::format("{{\"device\":{},\"name\":{}}}", core::json_escape_into(display.device),
                     core::json_escape_into(display.name));
}

std::string display_list_reply(const std::vector<DisplayInfo>& displays) {
  std::string on, off;
  for (const auto& display : displays) {
    if (display.active) {
      if (!on.empty()) on += ',';
      on += display_json_line(display);
    } else if (display.virtual_display) {
      if (!off.empty()) off += ',';
      off += off_display_json_line(display);
    }
  }
  return "{\"displays\":[" + on + "],\"off\":[" + off + "]}";
}

}  // namespace larkspool::stream_contract
