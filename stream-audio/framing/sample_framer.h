// The stage between capture and the encoder: captured float blocks into 16-bit samples at the
// volume compensation's gain, a queue bounded to the newest 40 ms, cut into frames of the plan's
// length and measured for the statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stream-audio/audio_plan.h"

namespace larkspool::stream_audio {

// What the statistics measure of the captured frames (not of the tone or the silence fill).
struct AudioLevels {
  std::int32_t peak = 0;  // largest absolute sample, 0 … 32,768
  double sum = 0;         // of the squared samples
  std::uint64_t samples = 0;
};

// Owned by one thread.
class SampleFramer {
 public:
  explicit SampleFramer(const AudioPlan& plan);

  // Appends a captured block (interleaved floats, c wide) to the queue, each sample s as
  // s × gain × 32,767 clamped to 16 bits and truncated toward zero; a NaN as silence.
  void append(std::span<const float> block, float gain);
  // Keeps the newest Q samples of the queue; how many older ones were thrown away.
  std::size_t trim();
  // Samples waiting in the queue.
  std::size_t queued() const { return queue_.size() - head_; }

  // Moves the oldest F samples of the queue into the frame and adds them to `levels`; false, and
  // nothing moved, while fewer wait.
  bool take_frame(AudioLevels& levels);
  // Silence in place of the frame, for the fill.
  void clear_frame();
  // The frame last taken or cleared; the encoder's stage may change it in place (the test tone).
  std::span<std::int16_t> frame() { return frame_; }
  std::span<const std::int16_t> frame() const { return frame_; }

 private:
  std::size_t frame_samples_;
  std::size_t queue_cap_;
  // Samples before head_ were taken already; dropped from the front at the next append.
  std::vector<std::int16_t> queue_;
  std::size_t head_ = 0;
  std::vector<std::int16_t> frame_;
};

}  // namespace larkspool::stream_audio
