// The stream's Opus encoder: one frame of the plan's 16-bit samples into one packet, the
// single-stream encoder up to two channels and the multistream one above, set up for music at a
// constant bitrate with the lowest delay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "stream-audio/audio_endpoints.h"
#include "stream-audio/audio_plan.h"

namespace larkspool::stream_audio {

// The most a packet may take.
constexpr std::size_t opus_packet_limit = 4000;

// The plan's rate, or the highest whose frames fit in a packet when the plan's would not (7.1 at
// the high rate in 20 ms frames).
std::uint32_t encoder_bitrate(const AudioPlan& plan);

// Owned by one thread.
class OpusFrameEncoder {
 public:
  // The encoder set up as the plan says, in the fixed order of its settings; the first refusal is
  // Encoder with the library's code.
  static AudioResult<OpusFrameEncoder> open(const AudioPlan& plan);
  OpusFrameEncoder(OpusFrameEncoder&&) noexcept;
  OpusFrameEncoder& operator=(OpusFrameEncoder&&) noexcept;
  ~OpusFrameEncoder();

  // One frame of F interleaved samples into a packet, valid until the next call; Encoder with the
  // library's code when it refuses.
  AudioResult<std::span<const std::uint8_t>> encode(std::span<const std::int16_t> frame);

  const AudioPlan& plan() const { return plan_; }

 private:
  struct Codec;
  OpusFrameEncoder(const AudioPlan& plan, std::unique_ptr<Codec> codec);

  AudioPlan plan_;
  std::unique_ptr<Codec> codec_;
  std::vector<std::uint8_t> packet_;
};

}  // namespace larkspool::stream_audio
