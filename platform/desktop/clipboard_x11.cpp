// The clipboard on X11: an owner thread with its own connection serves CLIPBOARD for the text we
// copy; reads go through a second connection and wait a bounded time for whoever owns it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/desktop/clipboard.h"
#include "platform/detail/x_connection.h"
#include "platform/detail/x_start.h"
#include "platform/process/thread.h"

namespace larkspool::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Our connections, each with its registration for Xlib's error handler.
std::mutex displays_mutex;
std::map<Display*, std::uint64_t> clipboard_displays;

// A requestor that vanished mid-answer must not end the process: its refused requests are ignored.
Display* open_display(const std::string& name) {
  // Done before the connection is opened, because the reads and the owner thread use Xlib from
  // different threads.
  detail::init_x_threads();
  Display* display = detail::open_x_display(name.empty() ? nullptr : name.c_str());
  if (display != nullptr) {
    auto registration = detail::register_x_display(display, detail::XErrorUse::Ignored, nullptr);
    std::lock_guard lock(displays_mutex);
    clipboard_displays[display] = registration;
  }
  return display;
}

void close_display(Display* display) {
  std::uint64_t registration = 0;
  {
    std::lock_guard lock(displays_mutex);
    // The map entry is taken out before XCloseDisplay frees the Display: a later open may get the
    // same address, and erasing afterwards could drop the new connection's entry.
    registration = clipboard_displays[display];
    clipboard_displays.erase(display);
  }
  // XCloseDisplay does a last sync, which can still bring errors, so the connection stays
  // registered with the error handler until it has returned.
  XCloseDisplay(display);
  detail::unregister_x_display(display, registration);
}

// Atoms are interned once per connection, each at the cost of a round trip, and kept for its
// lifetime. `property` names the place on the reader's window where owners are asked to put their
// answer.
struct Atoms {
  Atom clipboard, targets, utf8, text, plain_utf8, incr, property;
  explicit Atoms(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        text(XInternAtom(d, "TEXT", False)),
        plain_utf8(XInternAtom(d, "text/plain;charset=utf-8", False)),
        incr(XInternAtom(d, "INCR", False)),
        property(XInternAtom(d, "LARKSPOOL_CLIPBOARD", False)) {}
};

// The window is not mapped; it exists to own the selection or to receive answers.
// PropertyChangeMask is what makes the pieces of a long text show up as PropertyNotify in
// read_text. The selection events need no mask.
Window hidden_window(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  return w;
}

// Waits for the next event of the connection until the deadline; false when it passed.
bool next_event(Display* d, XEvent& event, Clock::time_point deadline) {
  for (;;) {
    // XPending comes before the clock, so an event that has already arrived is returned even when
    // the deadline has just passed. It also sends buffered requests, without which the wait could
    // be for an answer to something not yet asked.
    if (XPending(d) > 0) {
      XNextEvent(d, &event);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    // The result of poll is not needed: after an event, a timeout or a signal the loop looks again
    // at the queue and the clock. With 2000 ms left it waits in slices of at most 1000 ms.
    poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

// Reads and deletes the property; none when it is not there.
std::optional<std::pair<Atom, std::string>> take_property(Display* d, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts units of 4 bytes, so 0x1FFFFFFF asks for up to 2,147,483,644 bytes, in
  // effect the whole value at once. The server deletes the property only when nothing of it is
  // left unread.
  if (XGetWindowProperty(d, w, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &count, &after, &data) !=
      Success)
    return std::nullopt;
  std::string bytes;
  if (data != nullptr) {
    // Xlib hands items of format 32 over as longs, whatever their size on the wire: one such item
    // is 8 bytes where long has 64 bits. Format 8 gives one byte per item.
    bytes.assign(reinterpret_cast<char*>(data), count * (format == 32 ? sizeof(long) : format / 8));
    XFree(data);
  }
  // A missing property is reported as Success with type None, not as an error. An existing but
  // empty one passes with empty bytes, which read_text needs to see the end of a text sent in
  // pieces.
  if (type == None) return std::nullopt;
  return std::make_pair(type, std::move(bytes));
}

// Reads run on the caller's thread over reader_, while owner_ belongs to thread_ from the moment
// it starts until it is joined. The two sides meet only in the fields under mutex_ and in the
// wake_ eventfd. The object owns both connections and the eventfd.
class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(Display* reader, Display* owner, int wake, std::chrono::milliseconds read_limit)
      : reader_(reader),
        owner_(owner),
        wake_(wake),
        read_limit_(read_limit),
        reader_atoms_(reader),
        owner_atoms_(owner) {
    reader_window_ = hidden_window(reader_);
    owner_window_ = hidden_window(owner_);
    XFlush(reader_);
    XFlush(owner_);
    // Started in the body and not in the initializer list: thread_ is declared before mutex_,
    // done_ and the state serve() uses, so an earlier start could touch members not yet built. The
    // owner's window must exist by now too.
    thread_ = std::thread([this] {
      set_current_thread_name("larkspool-portapapeles");
      serve();
    });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // The thread is joined before anything is closed, since it polls wake_ and uses owner_ until
    // it sees stop_.
    thread_.join();
    close(wake_);
    close_display(owner_);
    close_display(reader_);
  }

  core::Result<std::optional<std::string>> read_text() override {
    // One deadline covers the whole read, pieces included: with a limit of 2 s, an owner that
    // first answers after 1.5 s has 0.5 s left for the rest. When it passes, the pieces already
    // gathered are dropped.
    auto deadline = Clock::now() + read_limit_;
    const Atoms& a = reader_atoms_;
    if (XGetSelectionOwner(reader_, a.clipboard) == None) return std::nullopt;
    XConvertSelection(reader_, a.clipboard, a.utf8, a.property, reader_window_, CurrentTime);
    XFlush(reader_);
    XEvent event;
    for (;;) {
      if (!next_event(reader_, event, deadline)) return std::nullopt;  // a mute owner
      if (event.type == SelectionNotify && event.xselection.selection == a.clipboard) break;
    }
    if (event.xselection.property == None) return std::nullopt;  // no text on offer
    // Reading deletes the property, and for a text sent in pieces that deletion is the owner's
    // signal to write the first one.
    auto first = take_property(reader_, reader_window_, a.property);
    XFlush(reader_);
    if (!first) return std::nullopt;
    // Some owners answer any target with what they hold: only text counts as text.
    if (first->first != a.incr) {
      if (!is_text_type(first->first)) return std::nullopt;
      return std::move(first->second);
    }
    // Sent in pieces: each new value of the property is the next one, an empty one the end.
    std::string text;
    for (;;) {
      if (!next_event(reader_, event, deadline)) return std::nullopt;
      // Our own deletions come back as PropertyNotify too, with state PropertyDelete, and are
      // passed over here. The pieces "ab", "cd" and an empty one give "abcd".
      if (event.type != PropertyNotify || event.xproperty.atom != a.property ||
          event.xproperty.state != PropertyNewValue)
        continue;
      auto piece = take_property(reader_, reader_window_, a.property);
      XFlush(reader_);
      if (!piece || piece->second.empty()) return text;
      if (!is_text_type(piece->first)) return std::nullopt;
      text += piece->second;
    }
  }

  bool is_text_type(Atom type) const {
    const Atoms& a = reader_atoms_;
    return type == a.utf8 || type == XA_STRING || type == a.text || type == a.plain_utf8;
  }

  // Hands the text to the owner thread and blocks until it has tried to take the selection. The
  // number in asked_ tells this call's turn: if calls 1 and 2 both arrive before the thread wakes,
  // the second text replaces the first and answered_ = 2 releases both.
  core::Result<void> write_text(std::string text) override {
    std::unique_lock lock(mutex_);
    pending_ = std::move(text);
    std::uint64_t asked = ++asked_;
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    done_.wait(lock, [&] { return answered_ >= asked || stop_; });
    if (!took_) return core::fail(core::Errc::refused, "el servidor X no nos dio el portapapeles");
    return {};
  }

 private:
  void serve() {
    for (;;) {
      // Xlib's own queue is emptied before each poll: a round trip such as the one in
      // take_ownership can move events from the socket into it, and poll would not report those.
      while (XPending(owner_) > 0) {
        XEvent event;
        XNextEvent(owner_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
        if (event.type == SelectionClear) {
          std::lock_guard lock(mutex_);
          owning_ = false;
        }
      }
      pollfd fds[2] = {{ConnectionNumber(owner_), POLLIN, 0}, {wake_, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents != 0) {
        std::uint64_t count;
        (void)!read(wake_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        if (stop_) {
          done_.notify_all();
          return;
        }
        if (pending_) take_ownership();
      }
    }
  }

  // Under the lock.
  void take_ownership() {
    text_ = std::move(*pending_);
    pending_.reset();
    XSetSelectionOwner(owner_, owner_atoms_.clipboard, owner_window_, CurrentTime);
    // XSetSelectionOwner gets no reply, so the server is asked who owns the selection now. Only
    // our own window as the answer counts as success.
    took_ = XGetSelectionOwner(owner_, owner_atoms_.clipboard) == owner_window_;
    owning_ = took_;
    answered_ = asked_;
    done_.notify_all();
  }

  // Every request gets a SelectionNotify, also one we can't serve; its property stays None then,
  // which tells the requestor it was refused instead of leaving it to wait.
  void answer(const XSelectionRequestEvent& r) {
    const Atoms& a = owner_atoms_;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    // Older requestors may give no property; the convention is then to use the target's atom as
    // the property's name.
    Atom property = r.property == None ? r.target : r.property;
    std::string text;
    bool owning;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock so that the X requests below run without holding it.
      text = text_;
      owning = owning_;
    }
    if (owning && r.selection == a.clipboard) {
      if (r.target == a.targets) {
        // Format 32 data is passed to Xlib as longs, which is what Atom is, so the array goes as
        // it stands. A target added here needs its case in the branch below, and the count of 4
        // must follow.
        Atom offered[] = {a.targets, a.utf8, a.text, a.plain_utf8};
        XChangeProperty(owner_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 4);
        reply.property = property;
      } else if (r.target == a.utf8 || r.target == a.text || r.target == a.plain_utf8) {
        // A request for TEXT lets the owner choose the encoding, so the property's type says
        // UTF8_STRING; text/plain;charset=utf-8 keeps its own type.
        XChangeProperty(owner_, r.requestor, property, r.target == a.plain_utf8 ? a.plain_utf8 : a.utf8, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        reply.property = property;
      }
    }
    // Sent after the property is written, since the requestor reads it as soon as this arrives.
    // With an event mask of 0 the event goes to the client that created the window.
    XSendEvent(owner_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(owner_);
  }

  Display* reader_;
  Display* owner_;
  int wake_;
  std::chrono::milliseconds read_limit_;
  Atoms reader_atoms_, owner_atoms_;
  Window reader_window_ = 0, owner_window_ = 0;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::string> pending_;
  std::uint64_t asked_ = 0, answered_ = 0;
  bool took_ = false;
  bool stop_ = false;
  std::string text_;     // under the lock
  bool owning_ = false;  // under the lock
};

}  // namespace

// Each failure closes what was opened before it; on success the clipboard takes over both
// connections and the eventfd, and its destructor closes them.
core::Result<std::unique_ptr<Clipboard>> open_clipboard(std::chrono::milliseconds read_limit,
                                                        const std::string& x_display) {
  Display* reader = open_display(x_display);
  if (reader == nullptr) return core::fail(core::Errc::unavailable, "no hay pantalla X para el portapapeles");
  Display* owner = open_display(x_display);
  if (owner == nullptr) {
    close_display(reader);
    return core::fail(core::Errc::unavailable, "no hay pantalla X para el portapapeles");
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close_display(owner);
    close_display(reader);
    return core::fail_errno(core::Errc::io, "eventfd");
  }
  return std::make_unique<X11Clipboard>(reader, owner, wake, read_limit);
}

}  // namespace larkspool::platform
