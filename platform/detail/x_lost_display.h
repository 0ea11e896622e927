// What a connection's exit handler does when Xlib reports its X server lost.
#pragma once

#include <X11/Xlib.h>

namespace larkspool::platform::detail {

// Called from a connection's IO exit handler (XSetIOErrorExitHandler), on the thread whose
// request found the loss. Xlib reports a lost server expecting the process to end: it has taken
// the display's user lock, so any other thread that later locks the display (to close it, say)
// waits for ever, and released the internal lock, which the request that found the loss
// releases once more as it returns. This gives the user lock back and takes the internal one
// again, so the request ends balanced and the display can be closed from any thread.
void settle_lost_display(Display* display);

}  // namespace larkspool::platform::detail
