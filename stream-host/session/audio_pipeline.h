// The sound between the capture and the sender: a captured block into 16-bit samples at the
// compensation gain, cut into frames, measured, the test tone, Opus, and each frame's datagrams
// with their parity, sealed when the client asked for it. The audio thread owns one; the audio
// bench runs the same one on a block in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "stream-audio/audio_endpoints.h"
#include "stream-host/contract/stream_shared.h"
#include "stream-host/media/audio_cipher.h"
#include "stream-host/media/audio_tx.h"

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

// What the statistics measure of the captured frames (not of the tone or the silence fill).
struct AudioLevels {
  std::int32_t peak = 0;      // largest absolute sample, 0 … 32,768
  double sum = 0;             // of the squared samples
  std::uint64_t samples = 0;
};

// Why a frame has no datagrams: the codec refused it (Encoder with the library's code), or the
// sealing failed (System, and the cipher's reason for the log).
struct FrameFailure {
  stream_audio::AudioError error;
  std::string sealing;  // empty unless the sealing failed
};

class AudioPipeline {
 public:
  // The encoder set up as the plan says, in the fixed order of its settings; the first refusal is
  // Encoder with the library's code. With a cipher every payload is sealed.
  static stream_audio::AudioResult<AudioPipeline> open(const AudioPlan& plan, std::optional<AudioCipher> cipher);
  AudioPipeline(AudioPipeline&&) noexcept;
  AudioPipeline& operator=(AudioPipeline&&) noexcept;
  ~AudioPipeline();

  // Appends a captured block (interleaved floats, c wide) to the queue, each sample s as
  // s × gain × 32,767 clamped to 16 bits and truncated toward zero.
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
  // The frame: what the next pack encodes, or after a pack what it encoded, the tone included.
  std::span<const std::int16_t> frame() const { return frame_; }
  // The frame with the test tone of `shared` applied, encoded and wrapped: its datagrams in send
  // order, valid until the next call. The numbering advances whether or not they are sent.
  core::Expected<std::span<const Datagram>, FrameFailure> pack_frame(AudioShared& shared);

  const AudioPlan& plan() const { return plan_; }
  bool sealed() const { return cipher_.has_value(); }
  std::uint64_t blocks_without_parity() const { return fec_.blocks_without_parity; }

 private:
  struct Codec;
  AudioPipeline(const AudioPlan& plan, std::unique_ptr<Codec> codec, std::optional<AudioCipher> cipher);

  AudioPlan plan_;
  std::unique_ptr<Codec> codec_;
  std::optional<AudioCipher> cipher_;
  AudioFec fec_;
  TestTone tone_;
  std::uint32_t tone_units_ = 1;
  // Samples before head_ were taken already; dropped from the front at the next append.
  std::vector<std::int16_t> queue_;
  std::size_t head_ = 0;
  std::vector<std::int16_t> frame_;
  std::vector<std::uint8_t> packet_;
  std::vector<Datagram> datagrams_;
};

}  // namespace larkspool::stream_host
