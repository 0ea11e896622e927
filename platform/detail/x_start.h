// Every X connection of ours opens through here, so none opens while the toolkit starts. GTK's start
// grabs the X server and, inside the grab, sets Xlib's process-wide error handler, which needs
// Xlib's global lock; a thread inside XOpenDisplay holds that lock while it waits for the grabbed
// server, and the whole X server stays frozen until the process is killed.
#pragma once

#include <X11/Xlib.h>

namespace larkspool::platform::detail {

// On the main thread, before any other thread starts: opens wait until `release_x_opens`.
void hold_x_opens();
// Once the toolkit's start has returned, whatever it returned.
void release_x_opens();
// XOpenDisplay of the display named once no start holds the opens; nullptr when it fails, and for
// no name (nullptr or ""): the display is the one the program's start was given, never $DISPLAY.
Display* open_x_display(const char* name);

}  // namespace larkspool::platform::detail
