// The Opus stage against libopus itself: the packets are what libopus set up by hand makes of the
// same samples, a decoder hears each channel's own tone at its level, and refusals are Encoder
// errors with the library's code.
#include "stream-audio/opus/opus_frame_encoder.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "stream-audio/tests/test_sounds.h"

namespace larkspool::stream_audio {
namespace {

using stream_audio::test_sounds::chord;
using stream_audio::test_sounds::dominant_hz;

// libopus set up by hand with the stream's settings, for comparison.
struct HandOpus {
  // After construction one of these two is set and the other stays null; the settings, encode and
  // the destructor all pick their libopus call by testing single.
  OpusEncoder* single = nullptr;
  OpusMSEncoder* multi = nullptr;
  explicit HandOpus(const AudioPlan& plan) {
    int error = OPUS_OK;
    if (plan.channels <= 2) {
      single = opus_encoder_create(48000, int(plan.channels), OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    } else {
      // Each input channel goes to the coded channel of the same number. libopus reads only the
      // first plan.channels entries, so one table of eight serves the 6 and 8 channel layouts.
      const unsigned char mapping[8] = {0, 1, 2, 3, 4, 5, 6, 7};
      multi = opus_multistream_encoder_create(48000, int(plan.channels), plan.streams, plan.coupled, mapping,
                                              OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    }
    EXPECT_EQ(error, OPUS_OK);
    // A parameter pack, because each OPUS_SET_ macro expands to two arguments, the request number
    // and its value.
    auto ctl = [&](auto... request) {
      EXPECT_EQ(
          single != nullptr ? opus_encoder_ctl(single, request...) : opus_multistream_encoder_ctl(multi, request...),
          OPUS_OK);
    };
    // The plan's own rate, without the lowering that encoder_bitrate can apply. The two agree
    // while a frame fits in a packet: at the 5 ms compared here even 2,048,000 bit/s makes just
    // 1,280 bytes.
    ctl(OPUS_SET_BITRATE(opus_int32(plan.bitrate)));
    // Constant bitrate, so a packet's size follows from the rate and the frame length.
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
    // libopus also takes the buffer size as a ceiling on the packet it makes, so this number can
    // shape the output and is not just storage.
    Bytes out(4000);
    int n = single != nullptr ? opus_encode(single, pcm.data(), per_channel, out.data(), 4000)
                              : opus_multistream_encode(multi, pcm.data(), per_channel, out.data(), 4000);
    EXPECT_GT(n, 0);
    // A failed encode returns a negative code, and the EXPECT above doesn't stop the function.
    // Clamping to zero gives an empty packet instead of a huge size after the cast.
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
  }
};

struct Layout {
  std::uint32_t channels;
  bool high;
  // GoogleTest finds this by argument-dependent lookup and prints the layout in words when a case
  // fails.
  friend void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.channels << " channels" << (l.high ? ", high quality" : "");
  }
};

OpusFrameEncoder open_encoder(const AudioPlan& plan) {
  auto opened = OpusFrameEncoder::open(plan);
  if (!opened) throw std::runtime_error(opened.error().display_text());
  return std::move(*opened);
}

// Scales to 16 bits and truncates toward zero, so 0.4 becomes 13,106. The input must stay within
// -1 to 1, since nothing clamps it before the cast.
std::vector<std::int16_t> as_pcm(const std::vector<float>& sound) {
  std::vector<std::int16_t> pcm(sound.size());
  for (std::size_t i = 0; i < sound.size(); ++i) pcm[i] = static_cast<std::int16_t>(sound[i] * 32767.0f);
  return pcm;
}

class OpusFrameEncoderLayouts : public testing::TestWithParam<Layout> {};

// Every packet is exactly what libopus makes of the same samples at the stream's settings.
TEST_P(OpusFrameEncoderLayouts, PacketsAreLibopusOwn) {
  const AudioPlan plan = plan_audio(GetParam().channels, 5, GetParam().high);
  OpusFrameEncoder encoder = open_encoder(plan);
  HandOpus hand(plan);
  const auto pcm = as_pcm(chord(plan.channels, 240 * 24));
  // Both encoders carry state from one frame to the next, so they must get the same frames in the
  // same order; a difference in an early frame can show in later packets too.
  for (std::size_t i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    auto frame = std::span(pcm).subspan(i * plan.frame_samples, plan.frame_samples);
    auto packet = encoder.encode(frame);
    ASSERT_TRUE(packet.has_value()) << packet.error().display_text();
    // libopus counts samples per channel, hence 240 for 5 ms at 48 kHz, while the frame itself
    // holds 240 for each channel, interleaved.
    EXPECT_EQ(Bytes(packet->begin(), packet->end()), hand.encode(frame, 240));
  }
}

// Root mean square of one channel of interleaved samples. Both from and frames count samples per
// channel, and frames must not be zero.
double channel_rms(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t channel,
                   std::size_t from, std::size_t frames) {
  double sum = 0;
  for (std::size_t t = from; t < from + frames; ++t)
    sum += double(pcm[t * channels + channel]) * pcm[t * channels + channel];
  return std::sqrt(sum / double(frames));
}

// A decoder as a client sets it up hears every channel's own tone, in its place and at its level,
// at every frame length the plan allows.
TEST_P(OpusFrameEncoderLayouts, ADecoderHearsEachChannelsToneAtItsLevel) {
  for (std::uint32_t frame_ms : {5u, 10u, 20u}) {
    SCOPED_TRACE(testing::Message() << frame_ms << " ms");
    const AudioPlan plan = plan_audio(GetParam().channels, frame_ms, GetParam().high);
    OpusFrameEncoder encoder = open_encoder(plan);
    // 48 samples a millisecond: 5 ms gives 240 samples and 200 frames, 20 ms gives 960 and 50.
    // Each length divides the second evenly, so no samples are left over.
    const std::size_t per_channel = 48 * frame_ms, frames = 48000 / per_channel;  // one second
    std::vector<float> sound(48000 * plan.channels);
    // Channel ch gets 200 × (ch + 1) Hz, from 200 up to 1,600 Hz with eight channels, so two
    // swapped channels show up as wrong frequencies.
    for (std::size_t t = 0; t < 48000; ++t)
      for (std::uint32_t ch = 0; ch < plan.channels; ++ch)
        sound[t * plan.channels + ch] = static_cast<float>(
            0.4 * std::sin(2 * std::numbers::pi * 200.0 * (ch + 1) * double(t) / 48000));
    const auto pcm = as_pcm(sound);
    int error = OPUS_OK;
    const unsigned char mapping[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    // The multistream decoder serves mono and stereo as well. There the coupled count is channels
    // - 1: none for mono, one for stereo.
    OpusMSDecoder* decoder = opus_multistream_decoder_create(48000, int(plan.channels), plan.streams,
                                                             plan.channels <= 2 ? plan.channels - 1 : plan.coupled,
                                                             mapping, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<std::int16_t> heard(48000 * plan.channels);
    for (std::size_t f = 0; f < frames; ++f) {
      auto packet = encoder.encode(std::span(pcm).subspan(f * plan.frame_samples, plan.frame_samples));
      ASSERT_TRUE(packet.has_value());
      // The decoder writes interleaved samples and is told the room per channel, so the write
      // position advances by the whole frame, all channels counted.
      const int n = opus_multistream_decode(decoder, packet->data(), opus_int32(packet->size()),
                                            heard.data() + f * plan.frame_samples, int(per_channel), 0);
      ASSERT_EQ(n, int(per_channel));
    }
    opus_multistream_decoder_destroy(decoder);
    // A sine's RMS is its peak over the square root of two, here 13,106.8 / 1.414, about 9,268.
    const double want_rms = 0.4 * 32767 / std::sqrt(2.0);
    for (std::uint32_t ch = 0; ch < plan.channels; ++ch) {
      SCOPED_TRACE(testing::Message() << "channel " << ch);
      EXPECT_EQ(dominant_hz(heard, plan.channels, ch, 24000), 200.0 * (ch + 1));
      // Measured half a second in, clear of the codec's start. The 4,800 samples are 100 ms, a
      // whole number of cycles of every tone (20 at 200 Hz), so no partial cycle skews the level.
      EXPECT_NEAR(channel_rms(heard, plan.channels, ch, 24000, 4800) / want_rms, 1.0, 0.1);
    }
  }
}

// The plan's rate stands wherever its frames fit in a packet; only 7.1 at the high rate in 20 ms
// frames (5,120 bytes asked) is lowered, to what five streams' frames fit in 4,000 bytes.
TEST(EncoderBitrate, ThePlansRateUnlessItsFramesOverflowAPacket) {
  struct Case {
    std::uint32_t channels, frame_ms;
    bool high;
    std::uint32_t want;
  };
  // Bytes a frame are rate × milliseconds / 8,000: 1,536,000 at 20 ms makes 3,840 and 2,048,000 at
  // 10 ms makes 2,560, both under 4,000. The lowered 1,596,000 makes 3,990.
  const Case cases[] = {
      {2, 20, true, 512000},  {6, 20, true, 1536000}, {8, 10, true, 2048000},
      {8, 20, false, 384000}, {8, 20, true, 1596000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.frame_ms << " ms, high " << c.high);
    EXPECT_EQ(encoder_bitrate(plan_audio(c.channels, c.frame_ms, c.high)), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, OpusFrameEncoderLayouts,
                         testing::Values(Layout{1, false}, Layout{2, false}, Layout{2, true}, Layout{6, false},
                                         Layout{6, true}, Layout{8, false}, Layout{8, true}),
                         [](const auto& info) {
                           // Suffixes must be unique and made of letters, digits or underscores,
                           // so the quality is part of the name: 6ch and 6chHigh.
                           return std::to_string(info.param.channels) + "ch" + (info.param.high ? "High" : "");
                         });

TEST(OpusFrameEncoder, ASetUpTheLibraryRefusesIsAnEncoderError) {
  AudioPlan plan = plan_audio(6, 5, false);
  // libopus requires coupled to be no more than streams and answers OPUS_BAD_ARG, which has to
  // come through unchanged as the error's value.
  plan.coupled = plan.streams + 1;  // more coupled streams than streams
  auto opened = OpusFrameEncoder::open(plan);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, AudioError::Kind::Encoder);
  EXPECT_EQ(opened.error().value, OPUS_BAD_ARG);
}

// A frame of another length than the plan's is refused rather than read past or encoded short.
TEST(OpusFrameEncoder, AFrameOfAnotherLengthIsRefused) {
  OpusFrameEncoder encoder = open_encoder(plan_audio(2, 5, false));
  // One short of the 480 that a 5 ms stereo frame holds (240 × 2).
  std::vector<std::int16_t> frame(479);
  for (std::size_t size : {std::size_t{0}, std::size_t{479}}) {
    auto packet = encoder.encode(std::span(frame).first(size));
    ASSERT_FALSE(packet.has_value());
    EXPECT_EQ(packet.error().kind, AudioError::Kind::Encoder);
  }
  // The same encoder then takes a full frame, so a refusal must not leave it unusable.
  frame.resize(480);
  EXPECT_TRUE(encoder.encode(frame).has_value());
}

}  // namespace
}  // namespace larkspool::stream_audio
