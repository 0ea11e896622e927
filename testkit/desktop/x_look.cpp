/*
 * Reads pixels of the X screen back as plain 0xRRGGBB numbers. open() makes the one connection,
 * which the object owns until its destructor closes it, and area() then asks the server for an
 * image of the root window over that connection. The rectangle is cut to the screen first, so a
 * caller must take the width and height from the result and not from what it asked for.
 */
#include "testkit/desktop/x_look.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace larkspool::testkit {

core::Result<std::unique_ptr<XLook>> XLook::open(const std::string& display) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return core::fail(core::Errc::unavailable, "no X display " + display);
  return std::unique_ptr<XLook>(new XLook(connection));
}

XLook::~XLook() { XCloseDisplay(static_cast<Display*>(display_)); }

core::Result<XLook::Area> XLook::area(int x, int y, int width, int height) {
  auto* display = static_cast<Display*>(display_);
  int screen = DefaultScreen(display);
  // Held to the screen: a rectangle past its edge is an X error, which would end the test.
  int left = std::max(x, 0), top = std::max(y, 0);
  int right = std::min(x + width, DisplayWidth(display, screen));
  int bottom = std::min(y + height, DisplayHeight(display, screen));
  if (right <= left || bottom <= top) return core::fail(core::Errc::invalid, "the area is off the screen");
  XImage* image = XGetImage(display, RootWindow(display, screen), left, top, unsigned(right - left),
                            unsigned(bottom - top), AllPlanes, ZPixmap);
  if (image == nullptr) return core::fail(core::Errc::unavailable, "XGetImage gave nothing");
  Area out{right - left, bottom - top, {}};
  out.rgb.reserve(std::size_t(out.width) * std::size_t(out.height));
  // The channels by the image's own masks, whatever the visual's order.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    // Stretches a channel to 0..255 by its own width. With a red mask of 0xF800 the shift is 11
    // and most is 31, so 31 gives 255 and 16 gives 16 * 255 / 31 = 131.
    if (mask == 0) return 0u;
    int shift = __builtin_ctzl(mask);
    unsigned long value = (pixel & mask) >> shift, most = mask >> shift;
    return unsigned(value * 255 / most);
  };
  for (int row = 0; row < out.height; ++row)
    for (int col = 0; col < out.width; ++col) {
      unsigned long pixel = XGetPixel(image, col, row);
      out.rgb.push_back(channel(pixel, image->red_mask) << 16 | channel(pixel, image->green_mask) << 8 |
                        channel(pixel, image->blue_mask));
    }
  XDestroyImage(image);
  return out;
}

}  // namespace larkspool::testkit
