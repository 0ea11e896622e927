// The X display as one capture adapter: each screen is an output, side by side on the desktop, or,
// when XRandR serves the displays, each display on the desktop is the region of the screen it shows.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture.h"
#include "platform/display/x_display_layout.h"

namespace larkspool::platform::detail {

class X11CaptureAdapter {
 public:
  // None when the display cannot be opened.
  static std::unique_ptr<X11CaptureAdapter> open(const std::string& display_name, PlatformOptions displays);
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

// A duplication of screen `screen` on its own connection; with a region, the part of screen 0 that
// the RandR monitor of that name shows.
CaptureResult<std::unique_ptr<OutputDuplication>> open_x11_duplication(const std::string& display_name, int screen,
                                                                       const std::optional<DisplayRegion>& region);

}  // namespace larkspool::platform::detail

// Xlib's types stay out of the callers of the adapter.
struct _XDisplay;

namespace larkspool::platform::detail {

// Current screen sizes, side by side from the left (a request per screen).
std::vector<DesktopRect> screen_rects(_XDisplay* display);
// The format number of a screen's default visual.
std::uint32_t screen_format(_XDisplay* display, int screen);
// X rows (`row_pitch` bytes apart) into B, G, R, A rows with an opaque alpha (an X screen leaves
// that byte undefined).
void copy_opaque(const std::byte* rows, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
                 std::byte* destination, std::size_t pitch);

}  // namespace larkspool::platform::detail
