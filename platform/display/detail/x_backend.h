// The display system on an X display through XRandR (x_displays.cpp), as the factory opens it.
#pragma once

#include <memory>
#include <string>

#include "platform/display/display_system.h"

namespace larkspool::platform::detail {

std::unique_ptr<DisplaySystem> open_x_displays(DisplaySystemOptions options, std::string x_display);

}  // namespace larkspool::platform::detail
