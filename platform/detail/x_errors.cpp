// The process's one pair of Xlib error handlers and the registry of our connections.
#include "platform/detail/x_errors.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/detail/x_lost_display.h"

namespace larkspool::platform::detail {

namespace {

// Sorts the errors of Xlib's process-wide handlers by connection. Registering enters a display in
// a map under registry_mutex, and the handlers look it up there to choose between our treatment
// and the handler saved by init_x_threads. A protocol error waits in a thread-local until
// take_x_error collects it; a lost server sets the owner's flag, which must therefore outlive the
// connection.
struct Registered {
  XErrorUse use = XErrorUse::Kept;
  std::atomic<bool>* lost = nullptr;
  std::uint64_t number = 0;
};

std::mutex registry_mutex;
std::map<Display*, Registered>& registry() {
  static std::map<Display*, Registered> displays;
  return displays;
}
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;
thread_local int pending_x_error = 0;

// Hands out a copy, so the mutex is free again before an earlier handler is called.
std::optional<Registered> registered(Display* display) {
  std::lock_guard lock(registry_mutex);
  auto found = registry().find(display);
  if (found == registry().end()) return std::nullopt;
  return found->second;
}

int on_x_error(Display* display, XErrorEvent* event) {
  auto ours = registered(display);
  if (!ours) return previous_error_handler != nullptr ? previous_error_handler(display, event) : 0;
  // The first error wins: BadWindow (3) followed by BadMatch (8) leaves 3 until it is taken.
  if (ours->use == XErrorUse::Kept && pending_x_error == 0) pending_x_error = event->error_code;
  return 0;
}

// Returning from here lets Xlib go on to the connection's exit handler, which marks it lost;
// Xlib's own handler would end the process.
int on_io_error(Display* display) {
  auto ours = registered(display);
  if ((!ours || ours->lost == nullptr) && previous_io_handler != nullptr) return previous_io_handler(display);
  return 0;
}

void on_io_exit(Display* display, void* flag) {
  // Set before the display's lock is given back, so a thread waiting for that lock finds the
  // connection already marked lost.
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

std::uint64_t register_x_display(Display* display, XErrorUse use, std::atomic<bool>* lost) {
  static std::uint64_t last = 0;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(registry_mutex);
    // Counting starts at 1, so 0 matches no registration.
    number = ++last;
    registry()[display] = Registered{use, lost, number};
  }
  if (lost != nullptr) XSetIOErrorExitHandler(display, on_io_exit, lost);
  return number;
}

void unregister_x_display(Display* display, std::uint64_t registration) {
  std::lock_guard lock(registry_mutex);
  // If the address was reused and registered as 5, a late call with 4 leaves the new entry alone.
  if (auto found = registry().find(display); found != registry().end() && found->second.number == registration)
    registry().erase(found);
}

int take_x_error() { return std::exchange(pending_x_error, 0); }

}  // namespace larkspool::platform::detail
