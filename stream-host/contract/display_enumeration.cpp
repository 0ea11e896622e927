// The display queries on the platform's display calls.
#include "stream-host/contract/display_enumeration.h"

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "core/text/json_writer.h"

namespace larkspool::stream_host {

// Reads the displays through two separate views and turns what it finds into plain records and
// JSON. Device enumeration fills the list that display_list_reply splits into displays on the
// desktop and idle virtual ones, while query_display_paths feeds the HDR and monitor-name queries.
// The two views meet in display_source_name, whose result is compared with a device name. A failed
// path query reaches the callers of those later queries as an empty or false answer, without its
// error text.
std::vector<DisplayInfo> enumerate_displays() {
  std::vector<DisplayInfo> displays;
  for (std::uint32_t index = 0; index < 64; ++index) {
    auto device = platform::enum_display_devices(index);
    if (!device) break;
    // A nameless device is skipped rather than ending the loop, so later indices are still asked,
    // but it uses up one of the 64.
    if (device->device_name.empty()) continue;
    DisplayInfo info;
    info.device = device->device_name;
    info.name = device->device_string.empty() ? device->device_name : device->device_string;
    if (auto mode = platform::enum_display_settings(info.device, platform::enum_current_settings)) {
      info.width = mode->width;
      info.height = mode->height;
      info.refresh = mode->refresh;
    }
    info.primary = (device->state_flags & platform::display_device_primary_device) != 0;
    info.active = (device->state_flags & platform::display_device_attached_to_desktop) != 0;
    displays.push_back(std::move(info));
  }
  return displays;
}

bool is_virtual_display_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A marker counts anywhere in the name, so "USB Display Adapter" matches. Markers must be
  // written in lower case, because only the name is folded.
  for (std::string_view marker : {"virtual display", "idd", "usb display", "virtual monitor", "parsec virtual", "vdd",
                                  "sudovda", "sudomaker", "amyuni", "indirect display"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

core::Expected<DisplayPaths, std::string> query_display_paths() {
  std::uint32_t path_count = 0, mode_count = 0;
  if (auto code = platform::get_display_config_buffer_sizes(path_count, mode_count); code != 0)
    return std::unexpected(fmt::format("{}: código {}", "no se pudo preguntar cuántas pantallas hay", code));
  DisplayPaths result;
  result.paths.resize(path_count);
  result.modes.resize(mode_count);
  if (auto code = platform::query_display_config(result.paths, result.modes); code != 0)
    return std::unexpected(fmt::format("{}: código {}", "no se pudo leer la configuración de pantallas", code));
  // Caps both lists at the counts asked for first; a shorter list stays as it is.
  if (result.paths.size() > path_count) result.paths.resize(path_count);
  if (result.modes.size() > mode_count) result.modes.resize(mode_count);
  return result;
}

std::string display_source_name(const platform::DisplayConfigPath& path) {
  return platform::display_config_source_name(path.source_id).value_or("");
}

std::optional<DisplayHdrState> read_display_hdr_state(std::string_view device) {
  auto config = query_display_paths();
  if (!config) return std::nullopt;
  for (const auto& path : config->paths) {
    if ((path.flags & platform::displayconfig_path_active) == 0) continue;
    // A path whose source name cannot be read compares as empty text, so it does not match a real
    // device name.
    if (!core::equal_ignoring_ascii_case(display_source_name(path), device)) continue;
    platform::AdvancedColorInfo info;
    // The first active path with that name decides: a failed colour query ends the search instead
    // of trying another path.
    if (platform::display_config_advanced_color(path.target_id, info) != 0) return std::nullopt;
    DisplayHdrState state;
    state.supported = (info.value & 0x1) != 0;
    state.enabled = (info.value & 0x2) != 0;
    state.forced_off = (info.value & 0x8) != 0;
    state.bits_per_channel = info.bits_per_color_channel;
    if (state.enabled) {
      std::uint32_t level = 0;
      // The level counts thousandths of 80 nits, so 2500 gives 200. A failed query or a zero level
      // keeps the default of 80, as does HDR being off.
      if (platform::display_config_sdr_white_level(path.target_id, level) == 0 && level != 0)
        state.sdr_white_nits = static_cast<float>(level) * 80.0f / 1000.0f;
    }
    return state;
  }
  return std::nullopt;
}

std::vector<MonitorEntry> list_monitors() {
  std::vector<MonitorEntry> monitors;
  auto config = query_display_paths();
  if (!config) return monitors;
  for (const auto& path : config->paths) {
    auto name = platform::display_config_target_name(path.target_id);
    if (!name || name->empty()) continue;
    monitors.push_back({*name, (path.flags & platform::displayconfig_path_active) != 0});
  }
  return monitors;
}

bool virtual_monitor_present() {
  // Inactive paths count too, so a virtual monitor is found even while nothing is shown on it.
  for (const auto& monitor : list_monitors())
    if (is_virtual_display_name(monitor.friendly_name)) return true;
  return false;
}

std::vector<DisplayMode> list_display_modes(std::string_view device) {
  std::vector<DisplayMode> modes;
  // The first number without a mode ends the list; the bound stops the loop if the platform keeps
  // answering.
  for (std::uint32_t n = 0; n < 4096; ++n) {
    auto mode = platform::enum_display_settings(device, n);
    if (!mode) break;
    modes.push_back({mode->width, mode->height, mode->refresh, mode->bits_per_pixel});
  }
  return modes;
}

std::string display_json_line(const DisplayInfo& display) {
  // Doubled braces print as single ones. The text fields get no quotes here because the escaped
  // text brings its own.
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
    // An inactive display goes under "off" only when its name marks it as virtual; other inactive
    // ones appear in neither list. With no displays the reply is {"displays":[],"off":[]}.
    if (display.active) {
      if (!on.empty()) on += ',';
      on += display_json_line(display);
    } else if (is_virtual_display_name(display.name)) {
      if (!off.empty()) off += ',';
      off += off_display_json_line(display);
    }
  }
  return "{\"displays\":[" + on + "],\"off\":[" + off + "]}";
}

}  // namespace larkspool::stream_host
