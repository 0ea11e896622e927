// The plan of the stream's audio path.
#include "stream-audio/audio_plan.h"

#include <algorithm>

namespace larkspool::stream_audio {

// Settles the channel count first, because the bitrate and both sample counts are derived from it.
// Mono and stereo keep the struct's single coupled stream.
AudioPlan plan_audio(std::uint32_t requested_channels, std::uint32_t frame_ms, bool high_quality) {
  AudioPlan plan;
  switch (requested_channels) {
    case 1: plan.channels = 1; break;
    case 6:
      plan.channels = 6;
      plan.streams = 4;
      plan.coupled = 2;
      break;
    case 8:
      plan.channels = 8;
      plan.streams = 5;
      plan.coupled = 3;
      break;
    default: plan.channels = 2;
  }
  plan.frame_ms = (frame_ms == 5 || frame_ms == 10 || frame_ms == 20) ? frame_ms : 5;
  // Rounds up to pairs, with mono paying for a whole one: 1 or 2 channels give 1, 6 give 3, so 6
  // at high quality get 1,536,000.
  std::uint32_t pairs = (std::max<std::uint32_t>(plan.channels, 2) + 1) / 2;
  plan.bitrate = pairs * (high_quality ? 512000u : 96000u);
  plan.frame_samples = std::size_t{48} * plan.frame_ms * plan.channels;
  plan.queue_cap = std::size_t{1920} * plan.channels;
  return plan;
}

}  // namespace larkspool::stream_audio
