// The X cursor's hot spot, asked of the server directly.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <string>
#include <utility>

namespace larkspool::stream_capture {

std::pair<int, int> x_cursor_hot_spot(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return {-1, -1};
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  std::pair<int, int> hot{cursor->xhot, cursor->yhot};
  XFree(cursor);
  XCloseDisplay(d);
  return hot;
}

}  // namespace larkspool::stream_capture
