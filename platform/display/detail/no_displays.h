// The display system without an X display to serve it (no_displays.cpp), as the factory opens it.
#pragma once

#include <memory>
#include <string>

#include "platform/display/display_system.h"

namespace larkspool::platform::detail {

// Lists nothing and refuses every change, saying `why`.
std::unique_ptr<DisplaySystem> open_no_displays(std::string why);

}  // namespace larkspool::platform::detail
