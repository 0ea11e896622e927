// The monotonic clock and sleeps of the video thread, replaceable so tests run the capture's
// timing rules without waiting.
#pragma once

#include <chrono>

namespace larkspool::stream_capture {

class VideoClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~VideoClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The steady clock with real sleeps.
VideoClock& steady_video_clock();

}  // namespace larkspool::stream_capture
