// Changes to a running encoder: rate and frame rate in place or with a new encoder, the rate
// following them within the VBV, refused changes, tunings that rebuild.
#include "stream-encode/tests/encoder_rig.h"

namespace larkspool::stream_encode {
namespace {

using namespace encoder_rig;

// x264 changes rate and frame rate in place: no new encoder, no key frame. x265 takes a new rate
// in its reconfiguration and keeps spending the old one, so HEVC gets a new encoder (a key frame),
// and the change says why.
TEST(Reconfigure, RateAndFrameRateChangeInPlaceOrWithANewEncoder) {
  for (auto codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    SCOPED_TRACE(codec_text(codec));
    auto encoder = open_encoder(small(codec, 64, 64));
    ASSERT_TRUE(encoder);
    encode_run(**encoder, 2, {0});
    bool in_place = codec == VideoCodec::H264;
    auto same = set_encoder_bitrate(*encoder, 1000, 0);  // the rate in effect: nothing to do
    EXPECT_TRUE(same.applied && !same.rebuilt);
    auto rate = set_encoder_bitrate(*encoder, 2500, 0);
    EXPECT_TRUE(rate.applied);
    EXPECT_EQ(rate.rebuilt, !in_place);
    EXPECT_EQ(rate.rebuilt_because,
              in_place ? "" : "x265 acepta una tasa nueva en caliente pero sigue gastando la de antes");
    EXPECT_EQ((*encoder)->params().bitrate_bps, 2'500'000u);
    auto fps = set_encoder_frame_rate(*encoder, 60);
    EXPECT_TRUE(fps.applied);
    EXPECT_EQ((*encoder)->params().fps_num, 60u);
    MovingPicture picture(64, 64, false);
    auto frame = (*encoder)->encode(picture.frame(3), PictureControl{false, 3});
    ASSERT_TRUE(frame);
    // In place no key frame follows; a new encoder starts with one.
    EXPECT_EQ(frame->kind, in_place ? picture_p : picture_idr);
  }
}

// Bytes per second of the next `seconds` at the encoder's frame rate.
double measured_kbps(Encoder& e, MovingPicture& picture, std::uint32_t& n, std::uint32_t seconds) {
  std::uint64_t bytes = 0;
  std::uint32_t count = e.params().fps_num * seconds;
  for (std::uint32_t i = 0; i < count; ++i, ++n) {
    auto frame = e.encode(picture.frame(n), PictureControl{false, n});
    if (frame) bytes += frame->data.size();
  }
  return double(bytes) * 8 / 1000 / seconds;
}

// x264 with a VBV of about one frame spends only part of the rate (see the report); what holds is
// that the rate follows the changes, and that a new frame rate keeps the bits per second.
TEST(Reconfigure, TheRateFollowsTheChanges) {
  {
    auto codec = VideoCodec::H264;
    auto params = small(codec);
    params.bitrate_bps = 2'000'000;
    auto encoder = open_encoder(params);
    ASSERT_TRUE(encoder);
    auto& e = **encoder;
    MovingPicture picture(params.width, params.height, false);
    std::uint32_t n = 0;
    auto first = e.encode(picture.frame(n++), PictureControl{true, 0});
    ASSERT_TRUE(first);
    measured_kbps(e, picture, n, 1);
    double before = measured_kbps(e, picture, n, 2);
    ASSERT_TRUE(set_encoder_bitrate(*encoder, 5000, 0).applied);
    measured_kbps(e, picture, n, 1);
    double after = measured_kbps(e, picture, n, 2);
    ASSERT_TRUE(set_encoder_frame_rate(*encoder, 60).applied);  // the same rate over twice the pictures
    measured_kbps(e, picture, n, 1);
    double faster = measured_kbps(e, picture, n, 2);
    EXPECT_NEAR(after / before, 2.5, 2.5 * 0.25) << before << " → " << after;
    EXPECT_NEAR(faster / after, 1.0, 0.2) << after << " → " << faster;
  }
}

// At 1080p60 four sliced threads share each picture's bits and together spend well under the rate
// under a one-frame VBV; the encoder gives x264 more, and x264's buffer grows with it, but the
// correction takes it back whenever a picture outgrows the VBV the parameters ask for: at most one
// picture in twenty does.
TEST(Reconfigure, TheRateCorrectionKeepsPicturesWithinTheVbv) {
  auto params = small(VideoCodec::H264, 1920, 1080);
  params.fps_num = 60;
  params.slices = 4;
  params.bitrate_bps = 7'308'000;
  auto encoder = open_encoder(params);
  ASSERT_TRUE(encoder);
  testing::DriftingTexture picture(1920, 1080);
  const std::uint32_t vbv = vbv_bits(params);
  constexpr std::uint32_t settle = 60, measured = 180;
  std::uint32_t over = 0;
  for (std::uint32_t n = 0; n < settle + measured; ++n) {
    auto frame = (*encoder)->encode(picture.frame(n), PictureControl{n == 0, n});
    ASSERT_TRUE(frame);
    if (n >= settle && frame->data.size() * 8 > vbv) ++over;
  }
  EXPECT_LE(over, measured / 20) << over << " pictures above " << vbv << " bits";
}

// Sliced threads under-spend the rate more the more of them there are (eight spent about 60 %);
// the encoder gives x264 more until it spends what it was asked for, and a picture past the VBV
// takes it back. On a texture that can take any rate, 4, 8 and 16 sliced threads, each coding as
// many rows as at 1080p60, 1440p60 and 2160p60 (a picture of 480x2160 at 120, 240 and 500 pictures
// a second, the bits a pixel of 15 Mb/s at 1080p60), spend at least 90 % of the rate (sixteen, whose
// slices are eight rows, at least 60 %: they spent a third before), and at most one picture in
// twenty goes past the VBV. Each slice's row rate control reads how far the others have got, so
// what sixteen spend moves with the scheduling: 0.70-0.75 here, lower on two loaded cores.
TEST(Reconfigure, SlicedThreadsSpendTheRateTheyAreGiven) {
  struct Case {
    std::uint32_t fps, processors, threads;
    double spent;
  } cases[] = {{120, 4, 4, 0.9}, {240, 8, 8, 0.9}, {500, 16, 16, 0.6}};
  constexpr std::uint32_t width = 480, height = 2160;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} fps on {} processors", c.fps, c.processors));
    auto params = small(VideoCodec::H264, width, height);
    params.fps_num = c.fps;
    params.processors = c.processors;
    params.bitrate_bps = 128'000 * c.fps;
    ASSERT_EQ(x264_slice_layout(params.slices, width, height, c.fps, 1, c.processors).threads, c.threads);
    auto encoder = open_encoder(params);
    ASSERT_TRUE(encoder);
    testing::DriftingTexture picture(width, height);
    const double vbv = vbv_bits(params), asked = double(params.bitrate_bps) / c.fps;
    constexpr std::uint32_t settle = 150, measured = 150;
    double bits = 0;
    std::uint32_t over = 0;
    for (std::uint32_t n = 0; n < settle + measured; ++n) {
      auto frame = (*encoder)->encode(picture.frame(n), PictureControl{n == 0, n});
      ASSERT_TRUE(frame);
      if (n < settle) continue;
      bits += double(frame->data.size()) * 8;
      if (double(frame->data.size()) * 8 > vbv) ++over;
    }
    EXPECT_GE(bits / (asked * measured), c.spent);
    EXPECT_LE(over, measured / 20) << over << " pictures above " << vbv << " bits";
  }
}

TEST(Reconfigure, ARefusedChangeKeepsTheValuesInEffect) {
  for (auto codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    SCOPED_TRACE(codec_text(codec));
    auto encoder = open_encoder(small(codec, 64, 64));
    ASSERT_TRUE(encoder);
    auto& e = **encoder;
    EncoderParams next = e.params();
    next.bitrate_bps = codec == VideoCodec::H264 ? 3'000'000 : 1'000'000;
    next.fps_num = 50;
    next.min_qp = 20;  // only at opening
    auto refused = e.reconfigure(next);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EncodeError::Kind::InvalidConfig);
    EXPECT_EQ(e.params().bitrate_bps, 1'000'000u);
    EXPECT_EQ(e.params().fps_num, 30u);
    EXPECT_EQ(e.params().min_qp, 0);
    // The same values asked for again are really asked for, and now taken.
    EXPECT_TRUE(set_encoder_bitrate(*encoder, 3000, 0).applied);
    EXPECT_TRUE(set_encoder_frame_rate(*encoder, 50).applied);
    EXPECT_EQ((*encoder)->params().bitrate_bps, 3'000'000u);
    EXPECT_EQ((*encoder)->params().fps_num, 50u);
  }
}

TEST(Tuning, PresetRebuildsTheRestGoesInPlace) {
  auto encoder = open_encoder(small(VideoCodec::H264, 64, 64));
  ASSERT_TRUE(encoder);
  Encoder* before = encoder->get();
  std::vector<std::string> lines;
  auto log = [&](std::string line) { lines.push_back(std::move(line)); };
  auto outcome = apply_encoder_tuning(*encoder, EncoderTuning{0, 0, 0, 150, 0}, log);
  EXPECT_FALSE(outcome.rebuilt);
  EXPECT_EQ(encoder->get(), before);
  EXPECT_EQ((*encoder)->params().vbv_percent, 150u);
  EXPECT_EQ(lines, (std::vector<std::string>{"codificador a medida: holgura 150 %"}));
  lines.clear();
  // The QP floor only goes in with a new encoder.
  outcome = apply_encoder_tuning(*encoder, EncoderTuning{0, 0, 0, 0, 30}, log);
  EXPECT_TRUE(outcome.rebuilt);
  EXPECT_EQ((*encoder)->params().min_qp, 30);
  lines.clear();
  outcome = apply_encoder_tuning(*encoder, EncoderTuning{3, 0, 0, 0, 0}, log);
  EXPECT_TRUE(outcome.rebuilt);
  EXPECT_EQ((*encoder)->params().preset, 3u);
  EXPECT_EQ((*encoder)->params().vbv_percent, 150u);
  // The rebuilt encoder is named in x264's own words: its preset and threads.
  EXPECT_TRUE((*encoder)->library_setup().starts_with("x264 preset veryfast (zerolatency) · 1 hilo · "))
      << (*encoder)->library_setup();
  EXPECT_EQ(lines, (std::vector<std::string>{"codificador a medida: preset P3",
                                             "codificador rehecho para el cambio: " + (*encoder)->library_setup()}));
  MovingPicture picture(64, 64, false);
  auto frame = (*encoder)->encode(picture.frame(0), PictureControl{true, 0});
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->key_frame());
}

}  // namespace
}  // namespace larkspool::stream_encode
