// The display jobs' clock.
#include "stream-host/display/display_clock.h"

#include <thread>

namespace larkspool::stream_host {

DisplayClock& display_clock() {
  static DisplayClock clock{[] { return std::chrono::steady_clock::now(); },
                            [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
  return clock;
}

void display_pause(std::chrono::milliseconds pause) { display_clock().sleep(pause); }

}  // namespace larkspool::stream_host
