// What the pairing service asks of the desktop's displays: the display list, a display's modes,
// and the virtual display driver's settings text (the file itself is the host state's,
// state/virtual_display_file.h).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream-contract/display_enumeration.h"

namespace larkspool::stream_host {

// The display queries, gathered so tests can stand in for the desktop. Blocking calls. Left as they
// are, they show a PC without displays, HDR or virtual display driver.
struct DisplaySource {
  std::function<std::vector<platform::DisplayInfo>()> displays = [] { return std::vector<platform::DisplayInfo>{}; };
  std::function<std::vector<platform::DisplayMode>(std::string_view device)> modes = [](std::string_view) {
    return std::vector<platform::DisplayMode>{};
  };
  // The driver's settings file as text; absent when missing or unreadable.
  std::function<std::optional<std::string>()> virtual_driver_settings = [] { return std::optional<std::string>{}; };
  // Whether the display system switches HDR at all; X does not, and then `hdr` is never asked.
  std::function<bool()> hdr_control = [] { return false; };
  // The HDR state of a lit display; none when there is no such display or it cannot be read.
  std::function<std::optional<platform::DisplayHdrState>(std::string_view device)> hdr = [](std::string_view) {
    return std::optional<platform::DisplayHdrState>{};
  };
  // Whether a virtual display is among the monitors now.
  std::function<bool()> virtual_monitor = [] { return false; };
  // The driver's settings file a completed pairing adds its client's size to; empty: none.
  std::filesystem::path virtual_driver_file;
};

// The displays of the display system `platform` chooses (the program's options, from its start)
// and the driver file of vdd_settings_path(platform).
DisplaySource system_display_source(const stream_contract::DisplayChoice& platform);

}  // namespace larkspool::stream_host
