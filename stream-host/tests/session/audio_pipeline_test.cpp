// The audio thread's frames without PulseAudio: the plan, the test tone, the 16-bit queue and its
// cap, the levels, and the packets against libopus set up by hand and opened as a client would.
#include "stream-host/session/audio_pipeline.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>

#include "core/big_endian.h"
#include "testkit/gamestream/audio_opening.h"

namespace larkspool::stream_host {
namespace {

TEST(PlanAudio, Table) {
  struct Case {
    std::uint32_t requested, frame_ms;
    bool high;
    std::uint32_t channels, want_ms, bitrate;
    std::size_t f, q;
  };
  const Case cases[] = {
      {6, 10, false, 6, 10, 288000, 2880, 11520}, {3, 5, false, 2, 5, 96000, 480, 3840},
      {0, 5, false, 2, 5, 96000, 480, 3840},      {9, 20, false, 2, 20, 96000, 1920, 3840},
      {2, 15, false, 2, 5, 96000, 480, 3840},     {2, 5, true, 2, 5, 512000, 480, 3840},
      {8, 5, true, 8, 5, 2048000, 1920, 15360},   {1, 5, false, 1, 5, 96000, 240, 1920},
      {8, 5, false, 8, 5, 384000, 1920, 15360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requested << " ch, " << c.frame_ms << " ms");
    auto plan = plan_audio(c.requested, c.frame_ms, c.high);
    EXPECT_EQ(plan.channels, c.channels);
    EXPECT_EQ(plan.frame_ms, c.want_ms);
    EXPECT_EQ(plan.bitrate, c.bitrate);
    EXPECT_EQ(plan.frame_samples, c.f);
    EXPECT_EQ(plan.queue_cap, c.q);
  }
}

// A tone on channel 3 of 6, 200 frames long: ramps of 20 frames, 0.22 of full scale, the other
// channels silent, and the request used up after 200 frames.
TEST(TestTone, RampsOnOneChannelAndEnds) {
  AudioShared shared;
  shared.tone_request.set(ToneRequest{3, 200, 200});
  TestTone tone;
  std::vector<double> peaks;
  for (int f = 0; f < 200; ++f) {
    std::vector<std::int16_t> frame(240 * 6, 1000);
    tone.apply(shared, frame, 6, 1);
    double peak = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      if (i % 6 == 2) {
        peak = std::max(peak, std::abs(static_cast<double>(frame[i])));
      } else {
        ASSERT_EQ(frame[i], 0) << "frame " << f;
      }
    }
    peaks.push_back(peak / 32767.0);
  }
  EXPECT_EQ(shared.tone_request.get().remaining, 0u);
  EXPECT_NEAR(peaks[0], 0.0, 1e-9);
  EXPECT_NEAR(peaks[10], 0.11, 0.01);
  EXPECT_NEAR(peaks[100], 0.22, 0.01);
  EXPECT_NEAR(peaks[190], 0.11, 0.01);
  // Used up: the next frame is left alone and the request cleared.
  std::vector<std::int16_t> frame(240 * 6, 1000);
  tone.apply(shared, frame, 6, 1);
  EXPECT_EQ(frame[2], 1000);
  EXPECT_EQ(shared.tone_request.get().channel_plus_one, 0u);
  // A channel outside the stream stays pending and the frame untouched.
  shared.tone_request.set(ToneRequest{7, 10, 10});
  tone.apply(shared, frame, 6, 1);
  EXPECT_EQ(frame[2], 1000);
  EXPECT_EQ(shared.tone_request.get().remaining, 10u);
}

AudioPipeline open_pipeline(const AudioPlan& plan, std::optional<AudioCipher> cipher = std::nullopt) {
  auto opened = AudioPipeline::open(plan, std::move(cipher));
  if (!opened) throw std::runtime_error(opened.error().display_text());
  return std::move(*opened);
}

// A captured sample as the mono frame carries it: once in a block of a whole frame, once in a
// block of its own (the conversion takes long blocks several samples at a time, the rest one by one).
std::pair<std::int16_t, std::int16_t> converted(float sample, float gain) {
  AudioPipeline pipeline = open_pipeline(plan_audio(1, 5, false));
  AudioLevels levels;
  std::vector<float> block(240, 0.0f);
  block[0] = sample;
  pipeline.append(block, gain);
  if (!pipeline.take_frame(levels)) throw std::runtime_error("no frame");
  const std::int16_t whole = pipeline.frame()[0];
  pipeline.append(std::span(&sample, 1), gain);
  pipeline.append(std::span(block).subspan(1), gain);
  if (!pipeline.take_frame(levels)) throw std::runtime_error("no frame");
  return {whole, pipeline.frame()[0]};
}

TEST(AudioPipelineAppend, ConvertsAtTheGainClampedAndTruncatedTowardZero) {
  struct Case {
    float sample, gain;
    std::int16_t want;
  };
  const Case cases[] = {
      {0.5f, 1.0f, 16383},       // 16,383.5 truncated
      {-0.5f, 1.0f, -16383},     // toward zero, not down
      {1.0f, 1.0f, 32767},       {-1.0f, 1.0f, -32767},
      {0.6f, 2.0f, 32767},       // past full scale: clamped
      {-0.6f, 2.0f, -32768},     // the negative end is one further
      {0.01f, 10.0f, 3276},      // a low output's compensation
      {-0.00001f, 1.0f, 0},      {3.0e-5f, 1.0f, 0},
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
TEST(AudioPipeline, FramesKeepArrivalOrderAcrossBlocksAndTheCap) {
  const AudioPlan plan = plan_audio(2, 5, false);  // F 480, Q 3,840
  AudioPipeline pipeline = open_pipeline(plan);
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
    pipeline.append(block, 1.0f);
    ASSERT_EQ(pipeline.queued(), model.size());
    const std::size_t thrown = pipeline.trim();
    thrown_total += thrown;
    ASSERT_EQ(thrown, model.size() > plan.queue_cap ? model.size() - plan.queue_cap : 0);
    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(thrown));
    ASSERT_EQ(pipeline.queued(), model.size());
    AudioLevels levels;
    while (pipeline.take_frame(levels)) {
      ++frames;
      ASSERT_GE(model.size(), plan.frame_samples);
      ASSERT_TRUE(std::equal(pipeline.frame().begin(), pipeline.frame().end(), model.begin())) << "frame " << frames;
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(plan.frame_samples));
    }
    ASSERT_EQ(pipeline.queued(), model.size());
    ASSERT_LT(model.size(), plan.frame_samples);
  }
  EXPECT_GT(thrown_total, 0u);
  EXPECT_GT(frames, 20u);
}

// The levels of the captured frames: the peak of −32,768 is 32,768, and the sum of squares is
// exact across frames (what the statistics line turns into dBFS), a frame at full negative scale
// included, whose squares come in pairs of 2^31.
TEST(AudioPipeline, LevelsMeasureEveryCapturedSample) {
  const AudioPlan plan = plan_audio(6, 10, false);  // F 2,880
  AudioPipeline pipeline = open_pipeline(plan);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> level(-1.0f, 1.0f);
  std::vector<float> block(plan.frame_samples * 4);
  for (auto& s : block) s = level(random);
  block[4000] = -1.5f;  // clamped to −32,768
  std::fill(block.begin() + 3 * plan.frame_samples, block.end(), -1.0f);
  pipeline.append(block, 1.0f);
  AudioLevels levels;
  double want_sum = 0;
  std::int32_t want_peak = 0;
  std::size_t taken = 0;
  while (pipeline.take_frame(levels)) {
    for (std::int16_t s : pipeline.frame()) {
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

  AudioPipeline loud = open_pipeline(plan);
  loud.append(std::vector<float>(plan.frame_samples, -2.0f), 1.0f);
  AudioLevels full;
  ASSERT_TRUE(loud.take_frame(full));
  EXPECT_EQ(full.peak, 32768);
  EXPECT_EQ(full.sum, static_cast<double>(plan.frame_samples) * 32768.0 * 32768.0);
}

// libopus set up by hand with the stream's settings, for comparison.
struct HandOpus {
  OpusEncoder* single = nullptr;
  OpusMSEncoder* multi = nullptr;
  explicit HandOpus(const AudioPlan& plan) {
    int error = OPUS_OK;
    if (plan.channels <= 2) {
      single = opus_encoder_create(48000, int(plan.channels), OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    } else {
      const unsigned char mapping[8] = {0, 1, 2, 3, 4, 5, 6, 7};
      multi = opus_multistream_encoder_create(48000, int(plan.channels), plan.streams, plan.coupled, mapping,
                                              OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    }
    EXPECT_EQ(error, OPUS_OK);
    auto ctl = [&](auto... request) {
      EXPECT_EQ(single != nullptr ? opus_encoder_ctl(single, request...) : opus_multistream_encoder_ctl(multi, request...),
                OPUS_OK);
    };
    ctl(OPUS_SET_BITRATE(opus_int32(plan.bitrate)));
    ctl(OPUS_SET_VBR(0));
    ctl(OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    ctl(OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    ctl(OPUS_SET_COMPLEXITY(10));
    ctl(OPUS_SET_INBAND_FEC(0));
    ctl(OPUS_SET_PACKET_LOSS_PERC(0));
  }
  ~HandOpus() {
    if (single != nullptr) opus_encoder_destroy(single);
    if (multi != nullptr) opus_multistream_encoder_destroy(multi);
  }
  Bytes encode(std::span<const std::int16_t> pcm, int per_channel) {
    Bytes out(4000);
    int n = single != nullptr ? opus_encode(single, pcm.data(), per_channel, out.data(), 4000)
                              : opus_multistream_encode(multi, pcm.data(), per_channel, out.data(), 4000);
    EXPECT_GT(n, 0);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
  }
};

// A chord on every channel, different per channel, so the coupled streams carry real sound.
std::vector<float> chord(std::uint32_t channels, std::size_t frames) {
  std::vector<float> sound(frames * channels);
  for (std::size_t t = 0; t < frames; ++t)
    for (std::uint32_t ch = 0; ch < channels; ++ch)
      sound[t * channels + ch] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 150.0 * (ch + 1) * double(t) / 48000) +
                                                     0.1 * std::sin(2 * std::numbers::pi * 1234.0 * double(t) / 48000));
  return sound;
}

struct Layout {
  std::uint32_t channels;
  bool high;
  friend void PrintTo(const Layout& l, std::ostream* os) { *os << l.channels << " channels" << (l.high ? ", high quality" : ""); }
};

class AudioPipelinePacks : public testing::TestWithParam<Layout> {};

// The data datagrams carry exactly what libopus makes of the same samples at the stream's
// settings; the numbering runs from 0 in steps of one frame, and every fourth frame brings the
// block's two parity datagrams (a constant bitrate gives equal lengths).
TEST_P(AudioPipelinePacks, PacketsAreLibopusOwnNumberedWithParity) {
  const AudioPlan plan = plan_audio(GetParam().channels, 5, GetParam().high);
  AudioPipeline pipeline = open_pipeline(plan);
  HandOpus hand(plan);
  AudioShared shared;
  const auto sound = chord(plan.channels, 240 * 24);
  AudioLevels levels;
  for (std::size_t i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    pipeline.append(std::span(sound).subspan(i * plan.frame_samples, plan.frame_samples), 1.0f);
    ASSERT_TRUE(pipeline.take_frame(levels));
    std::vector<std::int16_t> pcm(pipeline.frame().begin(), pipeline.frame().end());
    auto packed = pipeline.pack_frame(shared);
    ASSERT_TRUE(packed.has_value());
    ASSERT_EQ(packed->size(), i % 4 == 3 ? 3u : 1u);
    const Datagram& data = (*packed)[0];
    EXPECT_EQ(core::get_be16(&data[2]), i);
    EXPECT_EQ(core::get_be32(&data[4]), 5 * i);
    EXPECT_EQ(Bytes(data.begin() + rtp_header_len, data.end()), hand.encode(pcm, 240));
  }
  EXPECT_EQ(pipeline.blocks_without_parity(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AudioPipelinePacks,
                         testing::Values(Layout{1, false}, Layout{2, false}, Layout{2, true}, Layout{6, false},
                                         Layout{6, true}, Layout{8, false}, Layout{8, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.channels) + "ch" + (info.param.high ? "High" : "");
                         });

Bytes open_payload(const AudioKey& key, std::uint16_t sequence, ByteView sealed) {
  return testkit::open_audio_payload(key.key, key.key_id + sequence, sealed).value_or(Bytes{});
}

// A sealed stream and a plain one on the same sound: the same headers, and every sealed payload
// opens, under its own sequence, to the plain stream's packet.
TEST(AudioPipeline, SealedPayloadsOpenToThePlainPackets) {
  const AudioKey key{{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}, 0xFFFFFFF0};  // the IV word wraps
  const AudioPlan plan = plan_audio(6, 5, false);
  auto cipher = AudioCipher::create(key);
  ASSERT_TRUE(cipher.has_value());
  AudioPipeline sealed = open_pipeline(plan, std::move(*cipher));
  AudioPipeline plain = open_pipeline(plan);
  EXPECT_TRUE(sealed.sealed());
  EXPECT_FALSE(plain.sealed());
  AudioShared shared;
  const auto sound = chord(plan.channels, 240 * 24);
  AudioLevels levels;
  for (std::size_t i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    auto block = std::span(sound).subspan(i * plan.frame_samples, plan.frame_samples);
    sealed.append(block, 1.0f);
    plain.append(block, 1.0f);
    ASSERT_TRUE(sealed.take_frame(levels) && plain.take_frame(levels));
    auto a = sealed.pack_frame(shared);
    ASSERT_TRUE(a.has_value());
    const Datagram s = (*a)[0];
    EXPECT_EQ(a->size(), i % 4 == 3 ? 3u : 1u);
    auto b = plain.pack_frame(shared);
    ASSERT_TRUE(b.has_value());
    const Datagram& p = (*b)[0];
    EXPECT_EQ(Bytes(s.begin(), s.begin() + rtp_header_len), Bytes(p.begin(), p.begin() + rtp_header_len));
    EXPECT_EQ(open_payload(key, core::get_be16(&s[2]), ByteView(s).subspan(rtp_header_len)),
              Bytes(p.begin() + rtp_header_len, p.end()));
  }
}

// The tone goes into the frame at the pack, on captured sound and on the silence fill alike.
TEST(AudioPipeline, TheToneIsPackedInPlaceOfTheFrame) {
  const AudioPlan plan = plan_audio(2, 10, false);  // a frame is two tone units
  AudioPipeline pipeline = open_pipeline(plan);
  AudioShared shared;
  shared.tone_request.set(ToneRequest{2, 100, 100});
  pipeline.append(chord(2, 480), 1.0f);
  AudioLevels levels;
  ASSERT_TRUE(pipeline.take_frame(levels));
  ASSERT_TRUE(pipeline.pack_frame(shared).has_value());
  EXPECT_EQ(shared.tone_request.get().remaining, 98u);
  pipeline.clear_frame();
  for (std::int16_t s : pipeline.frame()) ASSERT_EQ(s, 0);
  ASSERT_TRUE(pipeline.pack_frame(shared).has_value());
  EXPECT_EQ(shared.tone_request.get().remaining, 96u);
  bool right = false;
  for (std::size_t i = 0; i < pipeline.frame().size(); i += 2) {
    ASSERT_EQ(pipeline.frame()[i], 0);
    right = right || pipeline.frame()[i + 1] != 0;
  }
  EXPECT_TRUE(right);
}

TEST(AudioPipeline, AnEncoderTheLibraryRefusesIsAnEncoderError) {
  AudioPlan plan = plan_audio(6, 5, false);
  plan.coupled = plan.streams + 1;  // more coupled streams than streams
  auto opened = AudioPipeline::open(plan, std::nullopt);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, stream_audio::AudioError::Kind::Encoder);
  EXPECT_EQ(opened.error().value, OPUS_BAD_ARG);
}

}  // namespace
}  // namespace larkspool::stream_host
