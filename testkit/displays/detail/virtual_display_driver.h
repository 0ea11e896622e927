// The emulated display system's virtual display driver as the maintenance verbs install and remove
// it: its settings file, its device, its driver and the three tasks that switch it.
#pragma once

#include <string_view>

#include "core/result.h"
#include "platform/display/display_system.h"
#include "testkit/displays/display_calls.h"

namespace larkspool::testkit::detail {

// The driver from the pantalla-virtual folder beside the program, on a device of its own (one
// already there is reused, whatever the letter case of its id), its tasks run as `account`, on the
// system whose places `places` names. The
// failure's detail is the line for the user.
core::Result<VirtualDisplayChange> install_virtual_display_driver(const PlatformOptions& places,
                                                                  std::string_view account);

// The tasks and the device taken away; the driver's folder and its settings stay.
core::Result<VirtualDisplayChange> remove_virtual_display_driver(const PlatformOptions& places);

}  // namespace larkspool::testkit::detail
