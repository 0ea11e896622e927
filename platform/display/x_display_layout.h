// Where each display lies on the X screen when XRandR serves the displays, for the capture, which
// takes a display as the region of the screen its output shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/options.h"

namespace larkspool::platform {

// The monitor names the output that shows the display (RandR's own monitor of that output), the
// virtual display's included.
struct DisplayRegion {
  std::string device;
  std::string monitor;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
};
struct XDisplayLayout {
  std::string x_display;
  std::vector<DisplayRegion> regions;  // the primary first
};
// Empty unless XRandR serves the displays for `options`.
XDisplayLayout x_display_layout(const PlatformOptions& options);

}  // namespace larkspool::platform
