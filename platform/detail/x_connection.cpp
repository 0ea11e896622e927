// Our Xlib connections: protocol errors kept for the thread that made the request, a lost server
// marking the connection lost instead of ending the process.
#include "platform/detail/x_connection.h"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include "platform/detail/x_lost_display.h"
#include "platform/detail/x_start.h"

namespace larkspool::platform::detail {

namespace {

// Xlib reports protocol errors through one process-wide handler; errors of our connections are
// kept for the thread that made the call, the others go to whoever handled them before.
std::mutex registry_mutex;
std::set<Display*>& our_displays() {
  static std::set<Display*> displays;
  return displays;
}
XErrorHandler previous_error_handler = nullptr;
thread_local int pending_x_error = 0;

int on_x_error(Display* display, XErrorEvent* event) {
  bool ours;
  {
    std::lock_guard lock(registry_mutex);
    ours = our_displays().count(display) != 0;
  }
  if (ours) {
    if (pending_x_error == 0) pending_x_error = event->error_code;
    return 0;
  }
  return previous_error_handler != nullptr ? previous_error_handler(display, event) : 0;
}

// A lost connection of ours marks its flag instead of ending the process: the process-wide handler
// returns for it (Xlib's own would exit), then the connection's exit handler runs.
XIOErrorHandler previous_io_handler = nullptr;
int on_io_error(Display* display) {
  bool ours;
  {
    std::lock_guard lock(registry_mutex);
    ours = our_displays().count(display) != 0;
  }
  if (!ours && previous_io_handler != nullptr) return previous_io_handler(display);
  return 0;
}
void on_io_exit(Display* display, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  settle_lost_display(display);
}

}  // namespace

void init_x_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previous_error_handler = XSetErrorHandler(on_x_error);
    previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

std::unique_ptr<XConnection> XConnection::open(const std::string& name) {
  init_x_threads();
  Display* display = open_x_display(name.c_str());
  if (display == nullptr) return nullptr;
  return std::unique_ptr<XConnection>(new XConnection(display));
}

XConnection::XConnection(Display* display) : display_(display), dead_(std::make_unique<std::atomic<bool>>(false)) {
  {
    std::lock_guard lock(registry_mutex);
    our_displays().insert(display_);
  }
  XSetIOErrorExitHandler(display_, on_io_exit, dead_.get());
}

XConnection::~XConnection() {
  // Closed while still ours: a server that went away unnoticed shows here, and must only mark the
  // connection lost, never reach Xlib's own handler, which ends the process.
  if (!lost()) XCloseDisplay(display_);
  std::lock_guard lock(registry_mutex);
  our_displays().erase(display_);
}

int XConnection::take_error() { return std::exchange(pending_x_error, 0); }

}  // namespace larkspool::platform::detail
