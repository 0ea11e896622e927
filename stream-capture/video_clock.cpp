// The real clock.
#include "stream-capture/video_clock.h"

#include "platform/process/thread.h"

namespace larkspool::stream_capture {

namespace {
// Reads std::chrono::steady_clock and turns a relative sleep into an absolute deadline for
// platform::sleep_until. Callers share one instance, built on the first call of
// steady_video_clock.
class SteadyVideoClock final : public VideoClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    platform::sleep_until(std::chrono::steady_clock::now() + duration);
  }
};
}  // namespace

VideoClock& steady_video_clock() {
  static SteadyVideoClock clock;
  return clock;
}

}  // namespace larkspool::stream_capture
