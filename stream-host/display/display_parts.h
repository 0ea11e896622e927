// What the display jobs and the roads back are handed by whoever runs them, instead of reaching
// for process-wide settings: the clock they keep time by.
#pragma once

#include <chrono>

#include "core/thread_clock.h"

namespace larkspool::stream_host {

struct DisplayParts {
  // Their pauses, the settle wait and the display system's own waits; a test hands in one whose
  // pauses only move its own time. Outlives every job it is handed to.
  core::ThreadClock* clock = &core::steady_thread_clock();

  void pause(std::chrono::milliseconds length) const { clock->block_for(length); }
};

}  // namespace larkspool::stream_host
