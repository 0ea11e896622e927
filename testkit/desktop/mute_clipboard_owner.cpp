// A clipboard owner that never answers.
#include "testkit/desktop/mute_clipboard_owner.h"

#include <X11/Xlib.h>
#include <poll.h>

namespace larkspool::testkit {

// Takes CLIPBOARD with a window that is never mapped and leaves the requests for it unread on the
// connection, so whoever asks is kept waiting. start hands the open connection to the object, and
// closing it in the destructor also gives up the selection, since the server then destroys the
// window. refuse_requests is what finally reads the events, including requests that came long
// before the call.
core::Result<std::unique_ptr<MuteClipboardOwner>> MuteClipboardOwner::start(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return core::fail(core::Errc::unavailable, "no X display " + display_name);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  // A round trip, so the server has made us the owner before anyone asks.
  if (XGetSelectionOwner(display, clipboard) != window) {
    XCloseDisplay(display);
    return core::fail(core::Errc::refused, "CLIPBOARD not taken");
  }
  return std::unique_ptr<MuteClipboardOwner>(new MuteClipboardOwner(display));
}

bool MuteClipboardOwner::refuse_requests(std::chrono::milliseconds guard) {
  auto* display = static_cast<Display*>(display_);
  auto end = std::chrono::steady_clock::now() + guard;
  int answered = 0;
  for (;;) {
    // XPending also reads what has reached the socket, so Xlib's queue is empty before poll
    // sleeps; an event already read would not wake it.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != SelectionRequest) continue;
      const auto& r = event.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = r.requestor;
      reply.selection = r.selection;
      reply.target = r.target;
      reply.time = r.time;
      // A property of None is how a selection owner says it cannot convert to the target.
      reply.property = None;
      XSendEvent(display, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(display);
      ++answered;
    }
    if (answered > 0) return true;
    // Worked out anew on each pass, so unrelated events do not stretch the guard.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

MuteClipboardOwner::~MuteClipboardOwner() { XCloseDisplay(static_cast<Display*>(display_)); }

}  // namespace larkspool::testkit
