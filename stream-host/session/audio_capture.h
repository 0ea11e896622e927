// The stream's audio thread: loopback capture of an output, volume compensation, Opus frames
// with parity, paced to the client's audio port; silent frames while nothing plays, and the test
// tone on one channel when the page asks for it.
#pragma once

#include <cstdint>
#include <span>

#include "stream-host/session/media_thread.h"

namespace larkspool::stream_host {

// What the thread makes of a stream request.
struct AudioPlan {
  std::uint32_t channels = 2;   // captured and encoded: 1, 2, 6 or 8
  std::uint32_t frame_ms = 5;   // 5, 10 or 20
  std::uint32_t bitrate = 96000;
  int streams = 1, coupled = 1;  // of the multistream encoder (c > 2)
  std::size_t frame_samples = 0;  // F: 48 × frame_ms × c
  std::size_t queue_cap = 0;      // Q: 40 ms of sound, 1,920 × c
};
AudioPlan plan_audio(std::uint32_t requested_channels, std::uint32_t frame_ms, bool high_quality);

// The 660 Hz tone that replaces a frame's sound on one channel, with its phase kept across frames.
class TestTone {
 public:
  // Applies the pending request of `shared` to the frame (interleaved, `channels` wide); `units`
  // is what one frame takes off the request's count (its length is in 5 ms units).
  void apply(AudioShared& shared, std::span<std::int16_t> frame, std::uint32_t channels, std::uint32_t units);

 private:
  double phase_ = 0;
};

// The thread body; returns when `stop` is set or a fatal error ended it (then `failed` is set and
// a Notice sent). Never lets a failure escape.
void run_audio_capture(AudioParams params);

}  // namespace larkspool::stream_host
