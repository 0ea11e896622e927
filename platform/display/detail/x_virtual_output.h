// The XRandR side of the virtual display on X: the output without a monitor that shows it, the
// modes made for it and their removal, and the lookups the display passes share.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <string>

#include "platform/detail/x_connection.h"
#include "platform/display/displays_emulated.h"

namespace larkspool::platform::detail {

const XRRModeInfo* find_mode_info(const XRRScreenResources* res, RRMode id);
// The output of that name, its information in *info_out (the caller frees it); None when there is none.
RROutput output_named(Display* d, XRRScreenResources* res, const std::string& name, XRROutputInfo** info_out);

// The name of the mode made for the virtual display at that size.
std::string virtual_mode_name(std::uint32_t width, std::uint32_t height);
// The virtual display's device on that output; none when the state has none there.
EmulatedDevice* virtual_device_on(EmulatedDisplaySystem& state, const std::string& output);

// A mode of that size for the virtual display's output: one it lists, else one made from the CVT
// timing at 60 Hz and added to it (kept in the state so it is removed once unused). None when the
// server refuses.
RRMode virtual_output_mode(EmulatedDisplaySystem& state, XConnection& connection, XRRScreenResources* res,
                           RROutput output, XRROutputInfo* info, const EmulatedMode& wanted);

// The virtual display's kept output switched off (when `switch_off`), and the modes made for it
// removed once it no longer shows them.
void tidy_virtual_output(EmulatedDisplaySystem& state, XConnection& connection, bool switch_off);

}  // namespace larkspool::platform::detail
