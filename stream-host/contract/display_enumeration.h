// Read-only queries of the PC's displays: the GDI view (devices, modes) and the display
// configuration view (paths, monitor names, HDR). Nothing is cached: each call asks afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/text/ascii.h"
#include "platform/display/displays.h"

namespace larkspool::stream_host {

struct DisplayInfo {
  std::string device;  // GDI device name, never empty
  std::string name;    // the device string, or the device when that is empty
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;
  bool primary = false;
  bool active = false;

  bool operator==(const DisplayInfo&) const = default;
};

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;
  std::uint32_t bits_per_pixel = 0;

  bool operator==(const DisplayMode&) const = default;
};

struct DisplayHdrState {
  std::uint32_t bits_per_channel = 0;
  float sdr_white_nits = 80.0f;
  bool supported = false;
  bool enabled = false;
  bool forced_off = false;
};

struct MonitorEntry {
  std::string friendly_name;
  bool active = false;

  bool operator==(const MonitorEntry&) const = default;
};

struct DisplayPaths {
  std::vector<platform::DisplayConfigPath> paths;
  std::vector<platform::DisplayConfigMode> modes;
};

// At most 64 devices, in enumeration order; a device without a current mode has 0×0 at 0.
std::vector<DisplayInfo> enumerate_displays();

// True when the lower-cased name names a virtual display ("virtual display", "idd", ...).
bool is_virtual_display_name(std::string_view name);

// Every path, active or not; an error text when the configuration cannot be read.
core::Expected<DisplayPaths, std::string> query_display_paths();
// The GDI device name of the path's source; empty on failure.
std::string display_source_name(const platform::DisplayConfigPath& path);

// The HDR state of the active display with that device name (ASCII case ignored); none when there
// is no such display or the query fails.
std::optional<DisplayHdrState> read_display_hdr_state(std::string_view device);

// One entry per display path with a monitor name, active or not; empty on failure.
std::vector<MonitorEntry> list_monitors();
bool virtual_monitor_present();

// A device's modes in enumeration order, at most 4096.
std::vector<DisplayMode> list_display_modes(std::string_view device);

// Display device names compare without regard to ASCII case.
using core::equal_ignoring_ascii_case;

// The interface's display list pieces and reply.
std::string display_json_line(const DisplayInfo& display);
std::string off_display_json_line(const DisplayInfo& display);
std::string display_list_reply(const std::vector<DisplayInfo>& displays);

}  // namespace larkspool::stream_host
