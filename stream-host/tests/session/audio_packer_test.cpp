// The audio thread's packer: the test tone, the packets numbered with their parity, each one the
// Opus stage's own packet of the frame, and sealed payloads that open as a client opens them.
#include "stream-host/session/audio/audio_packer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "core/big_endian.h"
#include "stream-audio/framing/sample_framer.h"
#include "stream-audio/tests/test_sounds.h"
#include "testkit/gamestream/audio_opening.h"

namespace larkspool::stream_host {
namespace {

using stream_audio::test_sounds::chord;

using stream_audio::AudioPlan;
using stream_audio::plan_audio;

// A tone on channel 3 of 6, 200 frames long: ramps of 20 frames, 0.22 of full scale, the other
// channels silent, and the request used up after 200 frames.
TEST(TestTone, RampsOnOneChannelAndEnds) {
  stream_contract::AudioShared shared;
  shared.tone_request.set(stream_contract::ToneRequest{3, 200, 200});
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
  shared.tone_request.set(stream_contract::ToneRequest{7, 10, 10});
  tone.apply(shared, frame, 6, 1);
  EXPECT_EQ(frame[2], 1000);
  EXPECT_EQ(shared.tone_request.get().remaining, 10u);
}

AudioPacker open_packer(const AudioPlan& plan, std::optional<AudioCipher> cipher = std::nullopt) {
  auto opened = AudioPacker::open(plan, std::move(cipher));
  if (!opened) throw std::runtime_error(opened.error().display_text());
  return std::move(*opened);
}

// The plan's frames of a sound, as the framer gives them.
std::vector<std::vector<std::int16_t>> frames_of(const AudioPlan& plan, const std::vector<float>& sound) {
  stream_audio::SampleFramer framer(plan);
  stream_audio::AudioLevels levels;
  framer.append(sound, 1.0f);
  std::vector<std::vector<std::int16_t>> frames;
  while (framer.take_frame(levels)) frames.emplace_back(framer.frame().begin(), framer.frame().end());
  return frames;
}

struct Layout {
  std::uint32_t channels;
  bool high;
  friend void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.channels << " channels" << (l.high ? ", high quality" : "");
  }
};

class AudioPackerLayouts : public testing::TestWithParam<Layout> {};

// The data datagrams carry exactly the Opus stage's packet of the same frame; the numbering runs
// from 0 in steps of one frame, and every fourth frame brings the block's two parity datagrams (a
// constant bitrate gives equal lengths).
TEST_P(AudioPackerLayouts, PacketsAreTheEncodersOwnNumberedWithParity) {
  const AudioPlan plan = plan_audio(GetParam().channels, 5, GetParam().high);
  AudioPacker packer = open_packer(plan);
  auto encoder = stream_audio::OpusFrameEncoder::open(plan);
  ASSERT_TRUE(encoder.has_value());
  stream_contract::AudioShared shared;
  auto frames = frames_of(plan, chord(plan.channels, 240 * 24));
  ASSERT_EQ(frames.size(), 24u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    auto packed = packer.pack(frames[i], shared);
    ASSERT_TRUE(packed.has_value());
    ASSERT_EQ(packed->size(), i % 4 == 3 ? 3u : 1u);
    const Datagram& data = (*packed)[0];
    EXPECT_EQ(core::get_be16(&data[2]), i);
    EXPECT_EQ(core::get_be32(&data[4]), 5 * i);
    auto own = encoder->encode(frames[i]);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(Bytes(data.begin() + rtp_header_len, data.end()), Bytes(own->begin(), own->end()));
  }
  EXPECT_EQ(packer.blocks_without_parity(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AudioPackerLayouts,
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
TEST(AudioPacker, SealedPayloadsOpenToThePlainPackets) {
  const AudioKey key{{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}, 0xFFFFFFF0};  // the IV word wraps
  const AudioPlan plan = plan_audio(6, 5, false);
  auto cipher = AudioCipher::create(key);
  ASSERT_TRUE(cipher.has_value());
  AudioPacker sealed = open_packer(plan, std::move(*cipher));
  AudioPacker plain = open_packer(plan);
  EXPECT_TRUE(sealed.sealed());
  EXPECT_FALSE(plain.sealed());
  stream_contract::AudioShared shared;
  auto frames = frames_of(plan, chord(plan.channels, 240 * 24));
  ASSERT_EQ(frames.size(), 24u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    auto copy = frames[i];
    auto a = sealed.pack(frames[i], shared);
    ASSERT_TRUE(a.has_value());
    const Datagram s = (*a)[0];
    EXPECT_EQ(a->size(), i % 4 == 3 ? 3u : 1u);
    auto b = plain.pack(copy, shared);
    ASSERT_TRUE(b.has_value());
    const Datagram& p = (*b)[0];
    EXPECT_EQ(Bytes(s.begin(), s.begin() + rtp_header_len), Bytes(p.begin(), p.begin() + rtp_header_len));
    EXPECT_EQ(open_payload(key, core::get_be16(&s[2]), ByteView(s).subspan(rtp_header_len)),
              Bytes(p.begin() + rtp_header_len, p.end()));
  }
}

// The tone goes into the frame at the pack, on captured sound and on the silence fill alike.
TEST(AudioPacker, TheToneIsPackedInPlaceOfTheFrame) {
  const AudioPlan plan = plan_audio(2, 10, false);  // a frame is two tone units
  AudioPacker packer = open_packer(plan);
  stream_contract::AudioShared shared;
  shared.tone_request.set(stream_contract::ToneRequest{2, 100, 100});
  auto frame = frames_of(plan, chord(2, 480)).at(0);
  ASSERT_TRUE(packer.pack(frame, shared).has_value());
  EXPECT_EQ(shared.tone_request.get().remaining, 98u);
  std::vector<std::int16_t> silence(plan.frame_samples, 0);
  ASSERT_TRUE(packer.pack(silence, shared).has_value());
  EXPECT_EQ(shared.tone_request.get().remaining, 96u);
  bool right = false;
  for (std::size_t i = 0; i < silence.size(); i += 2) {
    ASSERT_EQ(silence[i], 0);
    right = right || silence[i + 1] != 0;
  }
  EXPECT_TRUE(right);
}

}  // namespace
}  // namespace larkspool::stream_host
