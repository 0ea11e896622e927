// A seeded emulated PC for the display tests, with a clock whose pauses only move its own time:
// the jobs' waits and the virtual display driver's delay pass at once.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/display/displays_emulated.h"
#include "stream-host/display/display_clock.h"

namespace larkspool::stream_host::testing {

class FakeDisplayTime {
 public:
  FakeDisplayTime() {
    saved_ = display_clock();
    display_clock() = DisplayClock{[this] { return base_ + std::chrono::milliseconds(ms_.load()); },
                                   [this](std::chrono::milliseconds pause) {
                                     platform::set_emulated_display_clock_ms(ms_ += pause.count());
                                   }};
    platform::set_emulated_display_clock_ms(ms_.load());
  }
  ~FakeDisplayTime() {
    display_clock() = saved_;
    platform::set_emulated_display_clock_ms(std::nullopt);
  }
  std::int64_t ms() const { return ms_.load(); }

 private:
  DisplayClock saved_;
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> ms_{1000};
};

// DELL (\\.\DISPLAY1, 1920×1080 at 60, 144 and 120 Hz, 2560×1440, a 16-bit 1280×720; HDR capable).
inline platform::EmulatedDisplaySystem one_monitor() {
  platform::EmulatedDisplaySystem system;
  platform::add_emulated_monitor(system, "NVIDIA GeForce", "DELL U2720Q",
                                 {{1920, 1080, 60}, {1920, 1080, 144}, {1920, 1080, 120}, {2560, 1440, 60},
                                  {1280, 720, 60, 16}},
                                 {1920, 1080, 60}, platform::EmulatedHdr{true});
  return system;
}

inline platform::EmulatedDisplaySystem with_virtual_driver(platform::EmulatedDisplaySystem system) {
  platform::add_installed_virtual_driver(system);
  return system;
}

}  // namespace larkspool::stream_host::testing
