// The recording X client.
#include "testkit/desktop/x_input_recorder.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testkit/task_panics.h"

namespace larkspool::testkit {

// Records the key, button and motion events that reach a window covering the whole screen, and
// answers questions about the pointer, cursor and devices. Two connections keep the threads apart:
// the reader thread alone uses the first once start has set it up, while the public methods use
// the second with the mutex held. The same mutex guards the list of events, which the reader
// extends and wait_for searches from an index. The destructor wakes the reader through a pipe and
// joins it before closing either connection.
struct XInputRecorder::Impl {
  Display* display = nullptr;  // the reader thread's
  Display* query = nullptr;    // pointer queries from the test's thread
  Window window = 0;
  // Lets the destructor wake a reader that sleeps in poll with no time limit.
  int stop_pipe[2] = {-1, -1};
  std::thread reader;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedInput> events;

  void read_loop() {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
      // Xlib may already have moved events from the socket into its own queue, for example during
      // the round trip in server_keysym. poll would not report those, so the queue is emptied
      // before each sleep.
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        record(e);
      }
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
    }
  }

  // The keysym the server maps the key to now, asked at once: Xlib's own copy of the keymap is
  // refreshed lazily and has been seen to trail a remapping made just before the key.
  KeySym server_keysym(unsigned keycode) {
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(keycode), 1, &per_code);
    // The first entry is the symbol without modifiers, so a key pressed with Shift is still
    // recorded by its plain symbol.
    KeySym sym = syms != nullptr && per_code > 0 ? syms[0] : NoSymbol;
    if (syms != nullptr) XFree(syms);
    return sym;
  }

  void record(XEvent& e) {
    std::optional<RecordedInput> input;
    switch (e.type) {
      // The server sends this to clients whether they asked or not; it renews Xlib's keymap and is
      // not recorded as input.
      case MappingNotify: XRefreshKeyboardMapping(&e.xmapping); return;
      case KeyPress:
      case KeyRelease:
        input = RecordedInput{e.type == KeyPress ? RecordedInput::KeyDown : RecordedInput::KeyUp, e.xkey.keycode,
                              server_keysym(e.xkey.keycode), e.xkey.x_root, e.xkey.y_root};
        break;
      case ButtonPress:
      case ButtonRelease:
        input = RecordedInput{e.type == ButtonPress ? RecordedInput::ButtonDown : RecordedInput::ButtonUp,
                              e.xbutton.button, 0, e.xbutton.x_root, e.xbutton.y_root};
        break;
      case MotionNotify: input = RecordedInput{RecordedInput::Motion, 0, 0, e.xmotion.x_root, e.xmotion.y_root}; break;
      default: return;
    }
    {
      // Locked only now, because finding the keysym above takes a round trip to the server and
      // would hold up the test's thread.
      std::lock_guard lock(mutex);
      events.push_back(*input);
    }
    changed.notify_all();
  }
};

core::Result<std::unique_ptr<XInputRecorder>> XInputRecorder::start(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display.c_str());
  impl->query = XOpenDisplay(display.c_str());
  // Both connections are tried before the check, so one that did open is closed when the other
  // fails.
  if (impl->display == nullptr || impl->query == nullptr) {
    if (impl->display != nullptr) XCloseDisplay(impl->display);
    if (impl->query != nullptr) XCloseDisplay(impl->query);
    return core::fail(core::Errc::unavailable, "recorder: no X display " + display);
  }
  Display* d = impl->display;
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  XSetWindowAttributes attributes{};
  // A window manager leaves such a window alone, so it keeps its place and size over the whole
  // screen.
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                          StructureNotifyMask;
  impl->window = XCreateWindow(d, root, 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapWindow(d, impl->window);
  XEvent e;
  // The server refuses the focus to a window that is not yet viewable, so the mapping must have
  // happened first. Only structure events are taken here; others stay queued for the reader.
  do XWindowEvent(d, impl->window, StructureNotifyMask, &e);
  while (e.type != MapNotify);
  XSetInputFocus(d, impl->window, RevertToParent, CurrentTime);
  XSync(d, False);
  // Learn the keymap now, so a change comes as a MappingNotify against a known start.
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  // Looking up any key makes Xlib fetch the keymap, so the lowest keycode will do and the result
  // is dropped.
  XKeyEvent probe{};
  probe.display = d;
  probe.keycode = static_cast<unsigned>(min);
  (void)XLookupKeysym(&probe, 0);
  if (::pipe(impl->stop_pipe) != 0) return core::fail(core::Errc::io, "recorder: pipe");
  Impl* raw = impl.get();
  // Started last: from here on the first connection belongs to the reader.
  impl->reader = std::thread([raw] { raw->read_loop(); });
  return std::unique_ptr<XInputRecorder>(new XInputRecorder(std::move(impl)));
}

XInputRecorder::XInputRecorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XInputRecorder::~XInputRecorder() {
  (void)::write(impl_->stop_pipe[1], "x", 1);
  impl_->reader.join();
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
  XCloseDisplay(impl_->display);
  XCloseDisplay(impl_->query);
}

std::vector<RecordedInput> XInputRecorder::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

// Empties the list, so an index taken from count before this no longer fits. A wait_for from 5
// would pass over the first five events recorded afterwards.
void XInputRecorder::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->events.clear();
}

// Taken before an action and given to wait_for as its start, this leaves earlier events out of the
// search.
std::size_t XInputRecorder::count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events.size();
}

// Tests the events already there from that index on, then new ones as they arrive. match runs with
// the mutex held, so it must not call this recorder, whose methods take the same mutex.
bool XInputRecorder::wait_for(const std::function<bool(const RecordedInput&)>& match, std::size_t from,
                              std::chrono::milliseconds guard) const {
  std::unique_lock lock(impl_->mutex);
  // A fixed end, so wake-ups for events that do not match do not prolong the wait.
  auto end = std::chrono::steady_clock::now() + guard;
  // Moves on through the whole wait, so each event is tested once: from 3 with five recorded, it
  // tests 3 and 4, then sleeps until 5 exists.
  std::size_t seen = from;
  for (;;) {
    for (; seen < impl_->events.size(); ++seen)
      if (match(impl_->events[seen])) return true;
    if (task_panicked()) return false;
    if (impl_->changed.wait_until(lock, end) == std::cv_status::timeout) return false;
  }
}

// Empty when no device of that name could be opened or none has keyboard feedback. A device that
// gives no answer does not end the search, as another may bear the same name.
std::optional<bool> XInputRecorder::device_repeats(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  std::optional<bool> repeats;
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(impl_->query, &count);
  for (int i = 0; i < count && !repeats; ++i) {
    if (devices[i].name == nullptr || name != devices[i].name) continue;
    XDevice* device = XOpenDevice(impl_->query, devices[i].id);
    if (device == nullptr) continue;
    int states = 0;
    XFeedbackState* list = XGetFeedbackControl(impl_->query, device, &states);
    XFeedbackState* state = list;
    for (int j = 0; state != nullptr && j < states; ++j) {
      if (state->c_class == KbdFeedbackClass)
        repeats = reinterpret_cast<XKbdFeedbackState*>(state)->global_auto_repeat != 0;
      // The feedback records differ in size and each states its own length in bytes, hence the
      // step through a char pointer.
      state = reinterpret_cast<XFeedbackState*>(reinterpret_cast<char*>(state) + state->length);
    }
    if (list != nullptr) XFreeFeedbackList(list);
    XCloseDevice(impl_->query, device);
  }
  if (devices != nullptr) XFreeDeviceList(devices);
  return repeats;
}

XInputRecorder::CursorImage XInputRecorder::cursor_image() const {
  std::lock_guard lock(impl_->mutex);
  CursorImage out;
  XFixesCursorImage* image = XFixesGetCursorImage(impl_->query);
  if (image == nullptr) return out;
  out.width = image->width;
  out.height = image->height;
  // Xlib stores each pixel in an unsigned long, which may be 8 bytes wide, so the values are
  // narrowed one at a time rather than copied as a block.
  for (std::size_t i = 0; i < std::size_t(image->width) * image->height; ++i)
    out.argb.push_back(static_cast<std::uint32_t>(image->pixels[i]));
  if (image->name != nullptr) out.name = image->name;
  XFree(image);
  return out;
}

// Puts a 100 by 100 window with the cursor in the top left corner and moves the pointer into it.
// The window stays until the query connection closes, and pointer events over it no longer reach
// the recording window.
void XInputRecorder::show_named_cursor_window(unsigned int font_shape, const std::string& name) {
  std::lock_guard lock(impl_->mutex);
  Display* d = impl_->query;
  // As a program loads it: the theme's, else the core font's.
  Cursor cursor = XcursorLibraryLoadCursor(d, name.c_str());
  if (cursor == None) cursor = XCreateFontCursor(d, font_shape);
  // Names the fallback cursor too, so cursor_image can report the name in either case.
  XFixesSetCursorName(d, cursor, name.c_str());
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.cursor = cursor;
  // An input-only window draws nothing but still sets the cursor shown over it.
  Window window = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, CopyFromParent, InputOnly, CopyFromParent,
                                CWOverrideRedirect | CWCursor, &attributes);
  XMapRaised(d, window);
  XSync(d, False);
  XTestFakeMotionEvent(d, DefaultScreen(d), 50, 50, CurrentTime);
  XSync(d, False);
}

std::pair<std::int32_t, std::int32_t> XInputRecorder::pointer() const {
  std::lock_guard lock(impl_->mutex);
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // The first pair of coordinates is relative to the root window; the second pair and the rest are
  // required by the call but not used.
  XQueryPointer(impl_->query, DefaultRootWindow(impl_->query), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

}  // namespace larkspool::testkit
