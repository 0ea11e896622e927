// The hold on X connections while the toolkit starts.
#include "platform/detail/x_start.h"

#include <condition_variable>
#include <mutex>

namespace larkspool::platform::detail {

namespace {

std::mutex hold_mutex;
std::condition_variable released;
bool held = false;

}  // namespace

void hold_x_opens() {
  // Xlib's locks exist before any thread can reach Xlib (a no-op where the library made them already).
  XInitThreads();
  std::lock_guard lock(hold_mutex);
  held = true;
}

void release_x_opens() {
  {
    std::lock_guard lock(hold_mutex);
    held = false;
  }
  released.notify_all();
}

Display* open_x_display(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  {
    std::unique_lock lock(hold_mutex);
    released.wait(lock, [] { return !held; });
  }
  return XOpenDisplay(name);
}

}  // namespace larkspool::platform::detail
