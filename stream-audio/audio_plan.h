// What the stream's audio path makes of a client's request: the channels captured and encoded,
// the frame, the Opus settings and the bound of the sample queue.
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkspool::stream_audio {

struct AudioPlan {
  std::uint32_t channels = 2;  // captured and encoded: 1, 2, 6 or 8
  std::uint32_t frame_ms = 5;  // 5, 10 or 20
  std::uint32_t bitrate = 96000;
  int streams = 1, coupled = 1;   // of the multistream encoder (c > 2)
  std::size_t frame_samples = 0;  // F: 48 × frame_ms × c
  std::size_t queue_cap = 0;      // Q: 40 ms of sound, 1,920 × c
};

// Channel counts other than 1, 6 and 8 become stereo, frames other than 10 and 20 ms become 5.
AudioPlan plan_audio(std::uint32_t requested_channels, std::uint32_t frame_ms, bool high_quality);

}  // namespace larkspool::stream_audio
