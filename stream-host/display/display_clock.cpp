// The display jobs' clock.
#include "stream-host/display/display_clock.h"

#include <atomic>

namespace larkspool::stream_host {

namespace {
std::atomic<core::ThreadClock*> chosen{nullptr};
}  // namespace

core::ThreadClock& display_clock() {
  // Loaded once, so the null test and the use see the same pointer even if set_display_clock runs
  // in between.
  auto* clock = chosen.load();
  return clock ? *clock : core::steady_thread_clock();
}

void set_display_clock(core::ThreadClock* clock) { chosen.store(clock); }

void display_pause(std::chrono::milliseconds pause) { display_clock().block_for(pause); }

}  // namespace larkspool::stream_host
