// The X cursor's hot spot, asked of the server directly; rectangles filled on a root window.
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

bool x_fill_root(const std::string& display, int x, int y, unsigned width, unsigned height, unsigned long colour) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  Window root = RootWindow(d, 0);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, colour);
  XFillRectangle(d, root, gc, x, y, width, height);
  XFreeGC(d, gc);
  XSync(d, False);  // drawn before the call returns
  XCloseDisplay(d);
  return true;
}

}  // namespace larkspool::stream_capture
