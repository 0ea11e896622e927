// Playing sound on the PC: 16-bit samples into a render stream (the phone's microphone into a
// virtual cable), and the speaker test's band-limited pink noise on one channel of an output.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream-audio/audio_endpoints.h"

namespace larkspool::stream_audio {

// A started render stream with a 100 ms buffer.
struct RenderOutput {
  std::unique_ptr<platform::RenderStream> stream;
  std::uint32_t channels = 1;
  std::uint32_t buffer_frames = 0;
};

// A float stream on the output (none or empty: the default) of the sound service handed in, at the
// given layout.
AudioResult<RenderOutput> open_render_output(const platform::SoundServer& server, const std::optional<std::string>& id,
                                             std::uint32_t channels, std::uint32_t rate);

// Writes as many whole frames of the interleaved samples as fit now, as sample / 32768; the frames
// written. The caller keeps the rest. No room is 0 frames, not an error.
AudioResult<std::uint32_t> render_pcm16(RenderOutput& output, std::span<const std::int16_t> samples);

struct SpeakerTest {
  std::optional<std::string> endpoint;  // none: the default output
  std::uint32_t channel = 0;            // 0-based
  std::uint32_t duration_ms = 0;
  // Raised: the test ends at its next buffer fill, its queued tail dropped. None: it plays out.
  const std::atomic<bool>* stop = nullptr;
};

// The band of a speaker index (above 7: row 7).
struct SpeakerBand {
  double low_hz;
  double high_hz;
  double gain;
};
SpeakerBand speaker_band(std::uint32_t channel);

// The test's noise, one sample per frame, for `frames` frames at `rate`.
class SpeakerNoise {
 public:
  SpeakerNoise(std::uint32_t channel, std::uint32_t rate, std::uint64_t frames);
  // The next sample; 0 once every frame is done.
  float next();

 private:
  SpeakerBand band_;
  double dt_;
  std::uint64_t frames_, done_ = 0, fade_;
  std::uint32_t random_ = 0x9E3779B9u;
  double b0_ = 0, b1_ = 0, b2_ = 0, previous_pink_ = 0, hp_ = 0, lp_ = 0;
};

// A float stream with the output's own channels and rate (id empty: the default output); PulseAudio
// converts to whatever sample format the output runs.
AudioResult<std::unique_ptr<platform::RenderStream>> open_float_render(const platform::SoundServer& server,
                                                                       const std::string& id);

// Plays the test on its thread and returns when it has played; every failure ends it quietly.
// Nothing plays when the channel is not on the output.
void speaker_noise_render(const platform::SoundServer& server, const SpeakerTest& test);

}  // namespace larkspool::stream_audio
