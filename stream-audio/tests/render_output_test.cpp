// The speaker test's noise: bands, the fades and its level.
#include "stream-audio/render_output.h"

#include <gtest/gtest.h>

#include <cmath>

namespace larkspool::stream_audio {
namespace {

TEST(SpeakerBand, Table) {
  struct Case {
    std::uint32_t channel;
    double low, high, gain;
  };
  const Case cases[] = {{0, 130, 7500, 1.0}, {2, 180, 2800, 1.0}, {3, 26, 110, 2.6},
                        {5, 280, 8000, 1.0}, {7, 280, 8000, 1.0}, {12, 280, 8000, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    auto band = speaker_band(c.channel);
    EXPECT_EQ(band.low_hz, c.low);
    EXPECT_EQ(band.high_hz, c.high);
    EXPECT_EQ(band.gain, c.gain);
  }
}

// 1,000 ms at 48 kHz: 48,000 samples rising over the first 8,000 and falling over the last 8,000.
TEST(SpeakerNoise, FadesInAndOutAroundAFullMiddle) {
  SpeakerNoise noise(0, 48000, 48000);
  std::vector<float> samples;
  for (int i = 0; i < 48001; ++i) samples.push_back(noise.next());
  EXPECT_EQ(samples[0], 0.0f);      // done = 0
  EXPECT_EQ(samples[48000], 0.0f);  // past the end
  auto rms = [&](int from, int to) {
    double sum = 0;
    for (int i = from; i < to; ++i) sum += double{samples[i]} * samples[i];
    return std::sqrt(sum / (to - from));
  };
  EXPECT_LT(rms(0, 800), rms(20000, 28000) / 5);
  EXPECT_LT(rms(47200, 48000), rms(20000, 28000) / 5);
  for (float s : samples) EXPECT_LE(std::abs(s), 0.3f);
}

}  // namespace
}  // namespace larkspool::stream_audio
