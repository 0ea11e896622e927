// The clock the display jobs keep time by: their pauses and the settle wait. Tests put in one
// whose sleep only moves its own time forward.
#pragma once

#include <chrono>
#include <functional>

namespace larkspool::stream_host {

struct DisplayClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The steady clock and real sleeps unless a test put its own clock in.
DisplayClock& display_clock();
void display_pause(std::chrono::milliseconds pause);

}  // namespace larkspool::stream_host
