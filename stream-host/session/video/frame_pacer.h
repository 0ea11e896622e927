// The frame loop's pacing: one slot per frame interval on the thread clock. A slot reached late
// (or woken from a whole interval late) moves to the first one after now, so a slow frame costs
// slots rather than a burst of frames.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/clocks/thread_clock.h"

namespace larkspool::stream_host {

// 1,000,000 / max(fps, 1) microseconds.
std::chrono::nanoseconds frame_interval_for(std::uint32_t fps);
// A deadline that is reached or missed moves to the first slot after now.
std::chrono::steady_clock::time_point skip_missed_slots(std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::steady_clock::time_point now,
                                                        std::chrono::nanoseconds interval);

class FramePacer {
 public:
  FramePacer(core::ThreadClock& clock, std::uint32_t fps) : clock_(clock), interval_(frame_interval_for(fps)) {}

  // The first slot is `at`.
  void start(std::chrono::steady_clock::time_point at) {
    deadline_ = at;
    started_ = true;
  }
  // Blocks until the next slot; how many slots were reached too late and let pass.
  std::uint64_t wait_for_slot();
  // A paused stream sleeps `length`; its next slot is one interval after it wakes.
  void rest(std::chrono::nanoseconds length);
  void set_frame_rate(std::uint32_t fps) { interval_ = frame_interval_for(fps); }
  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  core::ThreadClock& clock_;
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point deadline_{};
  bool started_ = false;  // the first wait lets no slot pass: the start is no frame's slot
};

}  // namespace larkspool::stream_host
