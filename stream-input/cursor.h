// The system's pointer as the phone's keyboard and the pad-as-mouse mode see it: whether the text
// I-beam shows, and the mode's own images in place of the system's. Each goes through the
// injector's input facility.
#pragma once

#include <cstdint>
#include <span>

#include "platform/input/input.h"
#include "stream-input/injector.h"

namespace larkspool::stream_input {

// False when it cannot be told.
bool ibeam_cursor_showing(InputInjector& injector);
// A size × size image (blue, green, red, alpha; rows from the top) as that system cursor.
bool install_pad_mouse_cursor(InputInjector& injector, std::span<const std::uint8_t> bgra, std::uint32_t size,
                              platform::SystemCursor which);
// When `restored` is false: sets it and puts the system's own cursors back; else nothing.
void restore_system_cursors(InputInjector& injector, bool& restored);
// At start: the system's own cursors back, in case a run that ended abruptly left the pad-as-mouse
// images in place.
void restore_system_cursors_at_start(InputInjector& injector);
// The size of a system cursor; 0 when unknown.
std::uint32_t system_cursor_size(InputInjector& injector);

}  // namespace larkspool::stream_input
