// Xlib has one protocol-error handler and one lost-server handler for the whole process. They are
// installed once, here, and every X connection of the program is registered with what its errors
// mean, so none of ours reaches Xlib's own handlers, which end the process. A connection that is
// not ours (the toolkit's) goes to whatever handled it before.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>

namespace larkspool::platform::detail {

// Makes Xlib safe for threads and installs the handlers, once; every open of ours calls it first.
void init_x_threads();

enum class XErrorUse {
  Kept,     // the first protocol error of a thread is kept for it to take (take_x_error)
  Ignored,  // a refused request shows in what the caller reads next (a requestor gone, a keycode vanished)
};

// A connection of ours until it is unregistered. With `lost`, a lost server sets the flag and the
// connection stays for its owner to close; without, the loss goes to the handler from before.
// Unregistered once closed, by the number registering gave: a display opened meanwhile at the
// same address keeps its own registration.
std::uint64_t register_x_display(Display* display, XErrorUse use, std::atomic<bool>* lost);
void unregister_x_display(Display* display, std::uint64_t registration);

// The first protocol error a Kept connection had on this thread since the last call; 0 when none.
int take_x_error();

}  // namespace larkspool::platform::detail
