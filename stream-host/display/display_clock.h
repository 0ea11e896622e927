// The clock the display jobs keep time by: their pauses and the settle wait. Tests put in one
// whose pauses only move its own time forward.
#pragma once

#include <chrono>

#include "core/thread_clock.h"

namespace larkspool::stream_host {

// The steady thread clock unless a test put its own clock in.
core::ThreadClock& display_clock();
// Puts `clock` in place of the steady one (null: the steady one again); the caller keeps it alive
// while it is in place.
void set_display_clock(core::ThreadClock* clock);
void display_pause(std::chrono::milliseconds pause);

}  // namespace larkspool::stream_host
