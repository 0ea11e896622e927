// The conversion and framing stage: captured floats into 16-bit samples at the gain, the queue
// and its cap, the frames in arrival order, and their levels.
#include "stream-audio/framing/sample_framer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <stdexcept>

namespace larkspool::stream_audio {
namespace {

// A captured sample as the mono frame carries it: once in a block of a whole frame, once in a
// block of its own (the conversion takes long blocks several samples at a time, the rest one by one).
std::pair<std::int16_t, std::int16_t> converted(float sample, float gain) {
  SampleFramer framer(plan_audio(1, 5, false));
  AudioLevels levels;
  std::vector<float> block(240, 0.0f);
  block[0] = sample;
  framer.append(block, gain);
  if (!framer.take_frame(levels)) throw std::runtime_error("no frame");
  const std::int16_t whole = framer.frame()[0];
  framer.append(std::span(&sample, 1), gain);
  framer.append(std::span(block).subspan(1), gain);
  if (!framer.take_frame(levels)) throw std::runtime_error("no frame");
  return {whole, framer.frame()[0]};
}

TEST(SampleFramerAppend, ConvertsAtTheGainClampedAndTruncatedTowardZero) {
  struct Case {
    float sample, gain;
    std::int16_t want;
  };
  const Case cases[] = {
      {0.5f, 1.0f, 16383},    // 16,383.5 truncated
      {-0.5f, 1.0f, -16383},  // toward zero, not down
      {1.0f, 1.0f, 32767},
      {-1.0f, 1.0f, -32767},
      {0.6f, 2.0f, 32767},    // past full scale: clamped
      {-0.6f, 2.0f, -32768},  // the negative end is one further
      {0.01f, 10.0f, 3276},   // a low output's compensation
      {-0.00001f, 1.0f, 0},
      {3.0e-5f, 1.0f, 0},
      {std::numeric_limits<float>::infinity(), 1.0f, 32767},
      {-std::numeric_limits<float>::infinity(), 1.0f, -32768},
      {std::numeric_limits<float>::quiet_NaN(), 1.0f, 0},  // silence, not a click
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sample << " × " << c.gain);
    auto [whole, alone] = converted(c.sample, c.gain);
    EXPECT_EQ(whole, c.want);
    EXPECT_EQ(alone, c.want);
  }
}

// Blocks of any size, frames taken between them and the cap applied: every frame carries the
// queue's samples in arrival order, the newest Q kept when the queue overflows.
TEST(SampleFramer, FramesKeepArrivalOrderAcrossBlocksAndTheCap) {
  const AudioPlan plan = plan_audio(2, 5, false);  // F 480, Q 3,840
  SampleFramer framer(plan);
  std::deque<std::int16_t> model;
  int next = 0;
  std::size_t frames = 0, thrown_total = 0;
  // Block sizes as a drain delivers them, with two bursts past the cap.
  for (std::size_t size : {300u, 1000u, 2u, 6000u, 480u, 958u, 9000u, 4u, 1440u}) {
    std::vector<float> block(size);
    for (auto& s : block) {
      // Exact in 16 bits: (k + 0.5) / 32,767 truncates back to k.
      const int k = next++ % 30000;
      s = static_cast<float>((k + 0.5) / 32767.0);
      model.push_back(static_cast<std::int16_t>(k));
    }
    framer.append(block, 1.0f);
    ASSERT_EQ(framer.queued(), model.size());
    const std::size_t thrown = framer.trim();
    thrown_total += thrown;
    ASSERT_EQ(thrown, model.size() > plan.queue_cap ? model.size() - plan.queue_cap : 0);
    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(thrown));
    ASSERT_EQ(framer.queued(), model.size());
    AudioLevels levels;
    while (framer.take_frame(levels)) {
      ++frames;
      ASSERT_GE(model.size(), plan.frame_samples);
      ASSERT_TRUE(std::equal(framer.frame().begin(), framer.frame().end(), model.begin())) << "frame " << frames;
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(plan.frame_samples));
    }
    ASSERT_EQ(framer.queued(), model.size());
    ASSERT_LT(model.size(), plan.frame_samples);
  }
  EXPECT_GT(thrown_total, 0u);
  EXPECT_GT(frames, 20u);
}

// The levels of the captured frames: the peak of −32,768 is 32,768, and the sum of squares is
// exact across frames (what the statistics line turns into dBFS), a frame at full negative scale
// included, whose squares come in pairs of 2^31.
TEST(SampleFramer, LevelsMeasureEveryCapturedSample) {
  const AudioPlan plan = plan_audio(6, 10, false);  // F 2,880
  SampleFramer framer(plan);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> level(-1.0f, 1.0f);
  std::vector<float> block(plan.frame_samples * 4);
  for (auto& s : block) s = level(random);
  block[4000] = -1.5f;  // clamped to −32,768
  std::fill(block.begin() + 3 * plan.frame_samples, block.end(), -1.0f);
  framer.append(block, 1.0f);
  AudioLevels levels;
  double want_sum = 0;
  std::int32_t want_peak = 0;
  std::size_t taken = 0;
  while (framer.take_frame(levels)) {
    for (std::int16_t s : framer.frame()) {
      want_sum += static_cast<double>(s) * s;
      want_peak = std::max(want_peak, std::abs(std::int32_t{s}));
    }
    ++taken;
    if (taken == 3) {
      EXPECT_EQ(levels.peak, 32768);
      EXPECT_EQ(levels.sum, want_sum);
    }
  }
  EXPECT_EQ(taken, 4u);
  EXPECT_EQ(want_peak, 32768);
  EXPECT_EQ(levels.samples, 4 * plan.frame_samples);
  EXPECT_EQ(levels.sum, want_sum);

  SampleFramer loud(plan);
  loud.append(std::vector<float>(plan.frame_samples, -2.0f), 1.0f);
  AudioLevels full;
  ASSERT_TRUE(loud.take_frame(full));
  EXPECT_EQ(full.peak, 32768);
  EXPECT_EQ(full.sum, static_cast<double>(plan.frame_samples) * 32768.0 * 32768.0);
}

}  // namespace
}  // namespace larkspool::stream_audio
