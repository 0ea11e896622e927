// The switching primitives every session job and restore road is built from: HDR on or off,
// a monitor attached or detached, the primary display, a display's mode. Each blocks while the
// desktop reconfigures; none logs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/display/display_system.h"
#include "stream-contract/mode_change.h"
#include "stream-host/display/display_parts.h"

namespace larkspool::stream_host {

// HDR of the active display with that device name; an error text on failure, platform::no_hdr_control where
// the system cannot switch it.
core::Expected<void, std::string> set_display_hdr(const DisplayParts& parts, std::string_view device, bool on);

// Attaches the first matching inactive path, or detaches every matching active one, of the monitor
// whose friendly name contains `monitor` (ASCII case ignored); the number of paths changed.
core::Expected<std::uint32_t, std::string> set_display_active(const DisplayParts& parts, std::string_view monitor,
                                                              bool attach);
core::Expected<std::uint32_t, std::string> set_display_active(platform::DisplaySystem& displays,
                                                              std::string_view monitor, bool attach);

// Moves every active display so that `device` is the primary at (0, 0); true when every call
// succeeded or it already was.
bool set_primary_display(const DisplayParts& parts, std::string_view device);
bool set_primary_display(platform::DisplaySystem& displays, std::string_view device);

// A temporary mode change (never kept as the display's own); a refresh of 0 means any refresh.
stream_contract::ModeChange apply_display_mode(const DisplayParts& parts, std::string_view device, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t refresh);
stream_contract::ModeChange apply_display_mode(platform::DisplaySystem& displays, std::string_view device,
                                               std::uint32_t width, std::uint32_t height, std::uint32_t refresh);

}  // namespace larkspool::stream_host
