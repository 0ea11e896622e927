/*
 * Finds another client's window by its name and then follows its geometry over one X connection.
 * find() opens the connection, registers it so that X errors on it are ignored, and hands both to
 * the XTopLevel, whose destructor gives them back. resize() and move() only send a request, so a
 * caller follows them with wait_for() to learn the outcome. find() and wait_for() share one event
 * loop and drop queued events at fixed points, so that old news is not taken for new.
 */
#include "testkit/desktop/x_top_level.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <fmt/format.h>

#include "platform/detail/x_errors.h"

namespace larkspool::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// A window of another program can go between two requests about it: its error is ignored and it
// shows as no name.
std::string name_of(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return {};
  std::string text(name);
  XFree(name);
  return text;
}

bool mapped_top_level(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable &&
         !attributes.override_redirect;
}

// Hands each event to `handle` as it comes until it says done; false when `until` passes first.
template <class Handle>
bool next_events(Display* display, Clock::time_point until, Handle&& handle) {
  for (;;) {
    // Xlib's own queue is emptied before the poll: events it has already read from the socket no
    // longer make the socket readable, and a poll alone would sleep over them. XPending also sends
    // any buffered requests.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (handle(event)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    // The cast cut the time left to whole milliseconds, so one is added: with 1.7 ms left the
    // count is 1 and the poll lasts up to 2, not waking early.
    pollfd ready{ConnectionNumber(display), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
  }
}

}  // namespace

std::string XTopLevel::Geometry::text() const { return fmt::format("{}x{} at {},{}", width, height, x, y); }

core::Result<std::unique_ptr<XTopLevel>> XTopLevel::find(const std::string& display_name, const std::string& name,
                                                         std::chrono::milliseconds guard) {
  platform::detail::init_x_threads();
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return core::fail(core::Errc::unavailable, "no X display " + display_name);
  auto registration = platform::detail::register_x_display(display, platform::detail::XErrorUse::Ignored, nullptr);
  auto give_up = [&](std::string why) {
    // Closing still exchanges messages with the server, so the registration is kept until after it
    // and a late error is still ignored.
    XCloseDisplay(display);
    platform::detail::unregister_x_display(display, registration);
    return core::fail(core::Errc::timeout, std::move(why));
  };
  // Told of every top-level mapped from now on, before looking at those already there.
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  Window found = 0;
  Window parent = 0, root_back = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_back, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && found == 0; ++i)
      if (mapped_top_level(display, children[i]) && name_of(display, children[i]) == name) found = children[i];
    if (children != nullptr) XFree(children);
  }
  if (found == 0 && !next_events(display, Clock::now() + guard, [&](const XEvent& event) {
        if (event.type != MapNotify || event.xmap.event != root || event.xmap.override_redirect) return false;
        // The name is read once, as the window is mapped, so it has to be set before that.
        if (name_of(display, event.xmap.window) != name) return false;
        found = event.xmap.window;
        return true;
      }))
    return give_up(fmt::format("no window named «{}» was mapped on {}", name, display_name));
  XSelectInput(display, root, NoEventMask);
  XSelectInput(display, found, StructureNotifyMask);
  // Throws away what the search left in the queue, such as map events of other windows, once the
  // server has taken the new event masks.
  XSync(display, True);
  return std::unique_ptr<XTopLevel>(new XTopLevel(display, registration, found));
}

XTopLevel::~XTopLevel() {
  XCloseDisplay(static_cast<Display*>(display_));
  platform::detail::unregister_x_display(static_cast<Display*>(display_), registration_);
}

XTopLevel::Geometry XTopLevel::geometry() {
  auto* display = static_cast<Display*>(display_);
  Window root = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  // A window that is gone gives a geometry of all zeros, which is also what a match function then
  // sees.
  if (XGetGeometry(display, window_, &root, &x, &y, &width, &height, &border, &depth) == 0) return {};
  return {x, y, static_cast<int>(width), static_cast<int>(height)};
}

void XTopLevel::resize(int width, int height) {
  auto* display = static_cast<Display*>(display_);
  XResizeWindow(display, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(display);
}

void XTopLevel::move(int x, int y) {
  auto* display = static_cast<Display*>(display_);
  XMoveWindow(display, window_, x, y);
  XFlush(display);
}

bool XTopLevel::wait_for(const std::function<bool(const Geometry&)>& match, std::chrono::milliseconds guard) {
  auto* display = static_cast<Display*>(display_);
  // What came before now is older than what the server holds now.
  XSync(display, True);
  // A change made after the sync either shows in this reading or waits in the queue for the loop
  // below, so none falls between the two.
  if (match(geometry())) return true;
  return next_events(display, Clock::now() + guard, [&](const XEvent& event) {
    if (event.type != ConfigureNotify || event.xconfigure.window != window_) return false;
    const auto& c = event.xconfigure;
    return match(Geometry{c.x, c.y, c.width, c.height});
  });
}

}  // namespace larkspool::testkit
