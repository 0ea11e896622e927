// Sounds the audio tests feed the stages, and the measure they read back.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace larkspool::stream_audio::test_sounds {

// A chord on every channel, different per channel, so the coupled streams carry real sound.
inline std::vector<float> chord(std::uint32_t channels, std::size_t frames) {
  std::vector<float> sound(frames * channels);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::uint32_t ch = 0; ch < channels; ++ch)
      sound[t * channels + ch] = static_cast<float>(
          0.3 * std::sin(2 * std::numbers::pi * 150.0 * (ch + 1) * double(t) / 48000) +
          0.1 * std::sin(2 * std::numbers::pi * 1234.0 * double(t) / 48000));
  return sound;
}

// The strongest frequency of one channel over 4,800 frames (10 Hz bins, 20 … 2,000 Hz).
inline double dominant_hz(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t channel,
                          std::size_t from) {
  const std::size_t n = 4800;
  double best = 0, best_hz = 0;
  for (std::size_t k = 2; k < 200; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t t = 0; t < n; ++t)
      sum += static_cast<double>(pcm[(from + t) * channels + channel]) *
             std::polar(1.0, -2 * std::numbers::pi * k * t / n);
    if (std::norm(sum) > best) {
      best = std::norm(sum);
      best_hz = k * 10.0;
    }
  }
  return best_hz;
}

}  // namespace larkspool::stream_audio::test_sounds
