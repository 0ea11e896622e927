// The capture's share of each video loop iteration: a capture step, the reopening of a lost
// capture (at most every 500 ms, 10 ms sleeps meanwhile, a rebuild after twelve failures) and the
// first image of a desktop that shows nothing new (a snapshot of the screen after 100 ms).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include "core/clocks/thread_clock.h"
#include "core/result.h"
#include "stream-capture/capture_state.h"
#include "stream-contract/host_event.h"
#include "stream-contract/stream_shared.h"

namespace larkspool::stream_capture {

struct IterationCapture {
  enum class Kind {
    NewImage,     // a new desktop image (possibly with a pointer change)
    PointerOnly,  // only the pointer changed: compose the last image again
    NoImage,      // nothing new
    Lost,         // the capture is lost and being reopened; nothing to send
  };
  Kind kind = Kind::NoImage;
  std::uint64_t slot = 0;
  PointerUpdate pointer = PointerUpdate::None;
};

inline constexpr std::chrono::milliseconds reopen_interval{500};
inline constexpr std::chrono::milliseconds lost_sleep{10};
inline constexpr std::uint32_t reopen_failure_limit = 12;
inline constexpr std::chrono::milliseconds snapshot_after{100};

class CaptureRun {
 public:
  // The run starts now: the end of set-up counts as the first reopen attempt.
  CaptureRun(CaptureState& capture, core::ThreadClock& clock, stream_contract::StreamShared& shared,
             stream_contract::HostEventSender events);

  // A failure other than a loss ends the run with that error; a rebuild (VideoError::rebuild)
  // asks for the pipeline again.
  core::Expected<IterationCapture, stream_contract::VideoError> next();

  std::uint32_t reopens() const { return reopens_; }
  bool lost() const { return lost_.has_value(); }

 private:
  core::Expected<IterationCapture, stream_contract::VideoError> lost_iteration();
  core::Expected<IterationCapture, stream_contract::VideoError> first_image();
  void log(std::string text);

  CaptureState& capture_;
  core::ThreadClock& clock_;
  stream_contract::StreamShared& shared_;
  stream_contract::HostEventSender events_;
  core::ThreadClock::time_point started_at_;
  core::ThreadClock::time_point last_reopen_attempt_;
  std::optional<CaptureError> lost_;
  std::uint32_t reopens_ = 0;
  std::uint32_t reopen_failures_ = 0;
};

}  // namespace larkspool::stream_capture
