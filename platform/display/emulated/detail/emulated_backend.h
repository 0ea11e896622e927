// The display system on the emulated display system (emulated_system.cpp), as the factory opens it.
#pragma once

#include <memory>

#include "platform/display/display_system.h"

namespace larkspool::platform::detail {

std::unique_ptr<DisplaySystem> open_emulated_displays(DisplaySystemOptions options);

}  // namespace larkspool::platform::detail
