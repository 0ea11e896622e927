// Kept apart: Xlib's internal header, which the internal lock needs, defines min and max.
#include "platform/detail/x_lost_display.h"

#include <X11/Xlibint.h>

namespace larkspool::platform::detail {

void settle_lost_display(Display* display) {
  XUnlockDisplay(display);
  LockDisplay(display);
}

}  // namespace larkspool::platform::detail
