// The encoders as either library opens them: what the libraries offer and what is refused, the
// smallest pictures, intra refresh waves, no claim of two passes.
#include "stream-encode/tests/encoder_rig.h"

namespace larkspool::stream_encode {
namespace {

using namespace encoder_rig;

TEST(Capabilities, SayWhatTheLibrariesOffer) {
  auto h264 = query_encoder_caps(VideoCodec::H264);
  auto hevc = query_encoder_caps(VideoCodec::Hevc);
  auto av1 = query_encoder_caps(VideoCodec::Av1);
  EXPECT_GT(h264.max_width, 4000u);
  EXPECT_GT(hevc.max_width, 4000u);
  EXPECT_FALSE(h264.ten_bit);
  EXPECT_TRUE(hevc.ten_bit);
  EXPECT_TRUE(h264.dynamic_bitrate);
  EXPECT_FALSE(hevc.dynamic_bitrate);  // x265 opens anew for a new rate
  // x264 can forget the pictures a client lost; x265 has no such call.
  EXPECT_TRUE(h264.ltr);
  EXPECT_EQ(h264.max_ltr_frames, 4u);
  EXPECT_TRUE(h264.ref_pic_invalidation);
  EXPECT_FALSE(hevc.ltr);
  EXPECT_EQ(hevc.max_ltr_frames, 0u);
  EXPECT_FALSE(hevc.ref_pic_invalidation);
  for (const auto& caps : {h264, hevc}) {
    EXPECT_FALSE(caps.multi_pass);
    EXPECT_TRUE(caps.intra_refresh);
    EXPECT_TRUE(caps.queried);
  }
  EXPECT_EQ(av1.max_width, 0u);
}

TEST(OpenEncoder, RefusesWhatItCannotMake) {
  using Kind = EncodeError::Kind;
  struct Case {
    EncoderParams params;
    EncodeError error;
  };
  auto ten_h264 = small(VideoCodec::H264);
  ten_h264.ten_bit = 1;
  auto huge = small(VideoCodec::Hevc, 20000, 20000);
  std::vector<Case> cases = {
      {small(VideoCodec::Av1), EncodeError::unsupported_codec(VideoCodec::Av1)},
      {ten_h264, EncodeError::unsupported_codec(VideoCodec::H264)},
      {huge, EncodeError::of(Kind::InvalidConfig)},
      {small(VideoCodec::H264, 0, 0), EncodeError::of(Kind::InvalidConfig)},
  };
  for (const auto& c : cases) {
    auto opened = open_encoder(c.params);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error) << encode_error_words(opened.error());
  }
}

// The shortest side the capabilities name is the library's own limit: a picture that short opens
// at every preset, one row pair shorter fails at some (x265's coding tree unit grows at the slower
// ones).
TEST(Capabilities, TheShortestSideOpensAtEveryPreset) {
  for (auto codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    const auto min_side = query_encoder_caps(codec).min_side;
    bool shorter_refused = false;
    for (std::uint32_t preset = 1; preset <= 7; ++preset) {
      SCOPED_TRACE(::testing::Message() << (codec == VideoCodec::Hevc ? "HEVC" : "H.264") << " preset " << preset);
      auto params = small(codec, 640, std::max<std::uint32_t>(min_side, 2));
      params.preset = preset;
      EXPECT_TRUE(open_encoder(params));
      params.height = min_side - 2;
      if (min_side > 2 && !open_encoder(params)) shorter_refused = true;
    }
    EXPECT_EQ(shorter_refused, min_side > 2);
  }
}

// A client keeping one reference: a wave of intra blocks every period after the key frame, each
// starting with a recovery point, and no key frame the caller did not force.
TEST(Encoder, IntraRefreshWavesComeAtThePeriod) {
  struct Case {
    VideoCodec codec;
    std::uint32_t wave;  // pictures one wave takes at 320 wide: a column a picture
  } cases[] = {{VideoCodec::H264, 19}, {VideoCodec::Hevc, 9}};
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(codec_text(c.codec));
    auto params = small(c.codec);
    params.ref_frames = 1;
    params.ltr_frames = 0;
    params.intra_refresh_period = 30;
    params.intra_refresh_count = 7;
    auto encoder = open_encoder(params);
    ASSERT_TRUE(encoder) << encode_error_words(encoder.error());
    EXPECT_EQ((*encoder)->params().intra_refresh_period, 30u);
    EXPECT_EQ((*encoder)->params().intra_refresh_count, c.wave);
    auto frames = encode_run(**encoder, 100, {0, 50});
    ASSERT_EQ(frames.size(), 100u);
    bool hevc = c.codec == VideoCodec::Hevc;
    std::vector<std::uint32_t> waves;
    for (std::uint32_t n = 0; n < frames.size(); ++n) {
      EXPECT_EQ(frames[n].kind, n == 0 || n == 50 ? picture_idr : picture_p) << n;
      // x264 opens a wave with a recovery point; x265 with the parameter sets, as at a key frame.
      if (n != 0 && n != 50 && has_nal(frames[n], hevc ? 32 : 6, hevc)) waves.push_back(n);
    }
    EXPECT_EQ(waves, (std::vector<std::uint32_t>{30, 80}));
    if (hevc) continue;
    auto file = folder.path() / "refresh.h264";
    testing::write_stream(file, frames);
    auto counts = lines_with(trace_headers(file, "h264"), "recovery_frame_cnt");
    ASSERT_EQ(counts.size(), 2u);
    for (const auto& line : counts) EXPECT_EQ(trace_value(line), long(c.wave) - 1) << line;
  }
}

// Neither library codes a picture twice: the parameters, the set-up line and a tuning asking for
// two passes say one pass, and such a tuning rebuilds nothing.
TEST(Encoder, TwoPassesAreNotClaimed) {
  for (auto codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    SCOPED_TRACE(codec_text(codec));
    auto params = small(codec, 64, 64);
    ASSERT_EQ(params.multi_pass, 1);  // the start value asks for two passes at quarter size
    auto encoder = open_encoder(params);
    ASSERT_TRUE(encoder);
    EXPECT_EQ((*encoder)->params().multi_pass, 0);
    EXPECT_NE(encoder_setup_line((*encoder)->params(), (*encoder)->library_setup(), 2).find(" · una pasada · "),
              std::string::npos);
    Encoder* before = encoder->get();
    std::vector<std::string> lines;
    auto outcome = apply_encoder_tuning(*encoder, EncoderTuning{0, 3, 0, 0, 0},
                                        [&](std::string line) { lines.push_back(std::move(line)); });
    EXPECT_FALSE(outcome.rebuilt);
    EXPECT_EQ(encoder->get(), before);
    EXPECT_EQ((*encoder)->params().multi_pass, 0);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "codificador a medida: dos pasadas (completas) sin efecto: este codificador hace una pasada"});
  }
}

}  // namespace
}  // namespace larkspool::stream_encode
