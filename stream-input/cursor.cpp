// The pointer through the injector's input facility.
#include "stream-input/cursor.h"

namespace larkspool::stream_input {

// Passes pointer requests to the injector's input facility, fetched anew on each call. Without
// one, the calls that return a value give false or 0, and a restore touches no cursor.
bool ibeam_cursor_showing(InputInjector& injector) {
  auto input = injector.input();
  return input && input->ibeam_cursor_showing();
}

bool install_pad_mouse_cursor(InputInjector& injector, std::span<const std::uint8_t> bgra, std::uint32_t size,
                              platform::SystemCursor which) {
  auto input = injector.input();
  return input && input->install_cursor(bgra, size, which);
}

void restore_system_cursors(InputInjector& injector, bool& restored) {
  if (restored) return;
  // Set before the facility is asked for, so one attempt counts whether or not a display was
  // there.
  restored = true;
  if (auto input = injector.input()) input->restore_system_cursors();
}

void restore_system_cursors_at_start(InputInjector& injector) {
  if (auto input = injector.input()) input->restore_system_cursors();
}

std::uint32_t system_cursor_size(InputInjector& injector) {
  auto input = injector.input();
  return input ? input->cursor_size() : 0;
}

}  // namespace larkspool::stream_input
