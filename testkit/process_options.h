// The test programs' reader of the environment for the settings a library keeps for the whole
// process (the data folder's places, the platform layer's options), as the program's start sets
// them. A test that changes those variables in its own process reads them in again here; a child
// process it starts reads them at its own start.
#pragma once

#include <functional>

#include "platform/options.h"

namespace larkspool::testkit {

void adopt_environment();

// Changes the platform layer's options in place, as a test that hands the value itself does.
void change_platform_options(const std::function<void(platform::PlatformOptions&)>& change);

}  // namespace larkspool::testkit
