// The X display as one capture adapter: each screen is an output, side by side on the desktop, or,
// when XRandR serves the displays, each display on the desktop is the region of the screen it shows.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture.h"
#include "platform/display/displays.h"

namespace larkspool::platform::detail {

class X11CaptureAdapter {
 public:
  // None when the display cannot be opened.
  static std::unique_ptr<X11CaptureAdapter> open(const std::string& display_name);
  ~X11CaptureAdapter();

  CaptureResult<AdapterDesc> desc();
  std::uint32_t output_count();
  CaptureResult<OutputDesc> output_desc(std::uint32_t output);
  CaptureResult<OutputColourDesc> output_colour(std::uint32_t output);
  CaptureResult<std::unique_ptr<OutputDuplication>> duplicate(std::uint32_t output);
  // None when the area lies on no screen.
  std::optional<std::vector<std::byte>> snapshot(const DesktopRect& area);
  void repaint();

  struct Impl;

 private:
  std::optional<std::vector<DisplayRegion>> regions();
  explicit X11CaptureAdapter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes Xlib safe for threads; called before the first connection.
void init_x_threads();

}  // namespace larkspool::platform::detail
