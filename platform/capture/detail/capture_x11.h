// The X display's outputs for the capture: each screen, side by side on the desktop, or, when
// XRandR serves the displays, each display on the desktop as the region of the screen it shows.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture.h"
#include "platform/display/x_display_layout.h"

// Xlib's types stay out of the callers of the adapter.
struct _XDisplay;

namespace larkspool::platform::detail {

class X11CaptureAdapter {
 public:
  // None when the display cannot be opened.
  static std::unique_ptr<X11CaptureAdapter> open(const std::string& display_name, PlatformOptions displays);
  ~X11CaptureAdapter();

  CaptureResult<std::vector<CaptureOutput>> outputs();
  CaptureResult<std::unique_ptr<OutputCapture>> open_output(std::string_view output);
  // None when the area lies on no screen, or on one whose pixels are not read.
  std::optional<std::vector<std::byte>> snapshot(const DesktopRect& area);

  struct Impl;

 private:
  std::optional<std::vector<DisplayRegion>> regions();
  explicit X11CaptureAdapter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The capture of screen `screen` on its own connection; with a region, the part of screen 0 that
// the RandR monitor of that name shows.
CaptureResult<std::unique_ptr<OutputCapture>> open_x11_output_capture(const std::string& display_name, int screen,
                                                                      const std::optional<DisplayRegion>& region);

// Current screen sizes, side by side from the left (a request per screen).
std::vector<DesktopRect> screen_rects(_XDisplay* display);
// How a screen's default visual keeps its pixels.
ScreenFormat screen_format(_XDisplay* display, int screen);
// The name X gives screen `screen` of the display named `display_name` (":1" and 0 give ":1.0").
std::string screen_name(const std::string& display_name, int screen);
// X rows (`row_pitch` bytes apart) into B, G, R, A rows with an opaque alpha (an X screen leaves
// that byte undefined).
void copy_opaque(const std::byte* rows, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
                 std::byte* destination, std::size_t pitch);

}  // namespace larkspool::platform::detail
