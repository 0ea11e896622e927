// Render streams: 16-bit samples in, and the speaker test.
#include "stream-audio/render_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace larkspool::stream_audio {

// Two separate ways of playing sound, both over Float32 streams. open_render_output and
// render_pcm16 serve a caller with 16-bit samples and never wait for room. speaker_noise_render
// opens its own stream through open_float_render, fills one channel from SpeakerNoise and blocks
// until the test has played, fails or is stopped. SpeakerNoise carries its filter state from one
// sample to the next, so next() must be called once per frame, in order.
AudioResult<RenderOutput> open_render_output(const platform::SoundServer& server, const std::optional<std::string>& id,
                                             std::uint32_t channels, std::uint32_t rate) {
  auto stream = platform::open_render(server, id.value_or(""),
                                      platform::RenderSpec{platform::SampleFormat::Float32, channels, rate});
  if (!stream) return std::unexpected(stream.error());
  RenderOutput output;
  output.channels = channels;
  output.buffer_frames = (*stream)->buffer_frames();
  output.stream = std::move(*stream);
  return output;
}

// Takes only what fits and returns that count of frames; the caller keeps the rest. With 960
// stereo samples and 200 free frames, the first 400 samples are written and 200 is returned.
AudioResult<std::uint32_t> render_pcm16(RenderOutput& output, std::span<const std::int16_t> samples) {
  if (samples.empty() || output.channels == 0) return 0u;
  auto space = output.stream->free_frames();
  if (!space) return 0u;  // as a failed padding read: nothing written, no error
  std::uint32_t frames = static_cast<std::uint32_t>(std::min<std::size_t>(samples.size() / output.channels, *space));
  if (frames == 0) return 0u;
  std::vector<float> converted(std::size_t{frames} * output.channels);
  // Dividing by 32768 maps −32768 to exactly −1.0 and keeps 32767 just below 1.0.
  for (std::size_t i = 0; i < converted.size(); ++i) converted[i] = static_cast<float>(samples[i]) / 32768.0f;
  auto written = output.stream->write(converted.data(), frames);
  if (!written) return std::unexpected(written.error());
  return frames;
}

SpeakerBand speaker_band(std::uint32_t channel) {
  constexpr SpeakerBand bands[] = {{130, 7500, 1.0}, {130, 7500, 1.0}, {180, 2800, 1.0}, {26, 110, 2.6},
                                   {280, 8000, 1.0}, {280, 8000, 1.0}, {280, 8000, 1.0}, {280, 8000, 1.0}};
  // Channels past the table use its last band.
  return bands[std::min<std::uint32_t>(channel, 7)];
}

// The fade lasts a sixth of the sound at each end, 8,000 frames out of 48,000. It is at least 1
// because next() divides by it.
SpeakerNoise::SpeakerNoise(std::uint32_t channel, std::uint32_t rate, std::uint64_t frames)
    : band_(speaker_band(channel)), dt_(1.0 / rate), frames_(frames), fade_(std::max<std::uint64_t>(frames / 6, 1)) {
  band_.low_hz = std::max(band_.low_hz, 1.0);
  band_.high_hz = std::max(band_.high_hz, 2.0);
}

float SpeakerNoise::next() {
  if (done_ >= frames_) return 0.0f;
  random_ = random_ * 1664525u + 1013904223u;
  double white = static_cast<double>(random_ >> 8) * std::ldexp(1.0, -23) - 1.0;
  // Three leaky sums of the same white noise, from slow to fast decay, add up to roughly pink
  // noise.
  b0_ = 0.99765 * b0_ + 0.099046 * white;
  b1_ = 0.963 * b1_ + 0.2965164 * white;
  b2_ = 0.57 * b2_ + 1.0526913 * white;
  double pink = 0.22 * (b0_ + b1_ + b2_ + 0.1848 * white);
  // A one-pole high-pass at low_hz, then a one-pole low-pass at high_hz, leave the channel's band.
  // The high-pass works on the change in its input, hence previous_pink_.
  double rc = 1.0 / (2 * std::numbers::pi * band_.low_hz);
  hp_ = (hp_ + pink - previous_pink_) * rc / (rc + dt_);
  previous_pink_ = pink;
  double rc_low = 1.0 / (2 * std::numbers::pi * band_.high_hz);
  lp_ = lp_ + (hp_ - lp_) * dt_ / (rc_low + dt_);
  double left = static_cast<double>(frames_ - done_);
  // Rises from 0, holds at 1 and falls again: with 48,000 frames, frames 4,000 and 44,000 are both
  // at 0.5.
  double envelope = std::min(
      {static_cast<double>(done_) / static_cast<double>(fade_), left / static_cast<double>(fade_), 1.0});
  ++done_;
  // The clamp comes before the envelope, so a band with gain above 1 still peaks at 0.3 at most.
  return static_cast<float>(std::clamp(band_.gain * lp_, -1.0, 1.0) * envelope * 0.3);
}

// Looks the output up in the listing because the stream is opened with that device's own channel
// count and rate. No match gives Unavailable.
AudioResult<std::unique_ptr<platform::RenderStream>> open_float_render(const platform::SoundServer& server,
                                                                       const std::string& id) {
  auto outputs = platform::list_audio_devices(server, platform::AudioFlow::Render);
  if (!outputs) return std::unexpected(outputs.error());
  for (const auto& o : *outputs)
    if (id.empty() ? o.is_default : o.id == id)
      return platform::open_render(server, o.id,
                                   platform::RenderSpec{platform::SampleFormat::Float32, o.channels, o.rate});
  return platform::audio_fail(AudioError::Kind::Unavailable);
}

void speaker_noise_render(const platform::SoundServer& server, const SpeakerTest& test) {
  auto stream = open_float_render(server, test.endpoint.value_or(""));
  if (!stream) return;
  const auto& spec = (*stream)->spec();
  // A channel the output lacks would be written outside its frame in the block.
  if (test.channel >= spec.channels) return;
  // Multiplied in 64 bits: 100,000 ms at 48,000 Hz is 4.8 billion before the division, more than
  // 32 bits hold.
  std::uint64_t total = std::uint64_t{test.duration_ms} * spec.rate / 1000;
  SpeakerNoise noise(test.channel, spec.rate, total);
  std::vector<float> block;
  std::uint64_t written = 0;
  auto stopped = [&] { return test.stop != nullptr && test.stop->load(); };
  while (written < total) {
    if (stopped()) return;
    auto space = (*stream)->free_frames();
    if (!space) return;
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(total - written, *space));
    // The buffer is full: wait briefly, then look at the stop flag again before asking for room.
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Zeroed each round so that the other channels stay silent.
    block.assign(std::size_t{n} * spec.channels, 0.0f);
    for (std::uint32_t f = 0; f < n; ++f) block[std::size_t{f} * spec.channels + test.channel] = noise.next();
    if (!(*stream)->write(block.data(), n)) return;
    written += n;
  }
  // The service drops what is still queued when the stream closes: let the tail play first.
  if (!stopped()) (void)(*stream)->drain();
}

}  // namespace larkspool::stream_audio
