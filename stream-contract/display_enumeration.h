// Read-only queries of the PC's displays: devices, modes, monitor names, HDR. Nothing is cached:
// each call asks the display system afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/text/ascii.h"
#include "platform/display/display_system.h"

namespace larkspool::stream_contract {

using platform::DisplayHdrState;
using platform::DisplayInfo;
using platform::DisplayMode;
using platform::MonitorEntry;

// Each query asks the display system `platform` chooses: the program's options, handed down from
// its start.
using DisplayChoice = platform::PlatformOptions;

// At most 64 devices, in enumeration order; a device without a current mode has 0×0 at 0.
std::vector<DisplayInfo> enumerate_displays(const DisplayChoice& platform);

// The HDR state of the active display with that device name (ASCII case ignored); none when the
// display system has no HDR control (X), there is no such display or the query fails.
std::optional<DisplayHdrState> read_display_hdr_state(std::string_view device, const DisplayChoice& platform);

// Whether the display system switches HDR; X does not.
bool hdr_control_present(const DisplayChoice& platform);

// One entry per display path with a monitor name, active or not; empty on failure.
std::vector<MonitorEntry> list_monitors(const DisplayChoice& platform);
bool virtual_monitor_present(const DisplayChoice& platform);

// A device's modes in enumeration order, at most 4096.
std::vector<DisplayMode> list_display_modes(std::string_view device, const DisplayChoice& platform);

// Display device names compare without regard to ASCII case.
using core::equal_ignoring_ascii_case;

}  // namespace larkspool::stream_contract
