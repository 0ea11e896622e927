// The HEVC encoder: one picture in and one out, its thread pool, Main and Main10 with the HDR
// description, the slices asked for.
#include "stream-encode/tests/encoder_rig.h"

namespace larkspool::stream_encode {
namespace {

using namespace encoder_rig;

// x265 opens for one picture in, its access unit out in the same call: one frame thread, no
// B-frames, no lookahead, constant bit rate within the stream's VBV, full at the start; the
// client's slices and one reference with intra refresh once a second.
TEST(X265, OpensForOnePictureInOneOut) {
  auto params = small(VideoCodec::Hevc, 1920, 1080);
  params.fps_num = 60;
  params.bitrate_bps = 15'308'000;
  params.slices = 4;
  params.ref_frames = 1;
  params.intra_refresh_period = 60;
  const x265_api* api = x265_api_get(8);
  ASSERT_NE(api, nullptr);
  x265_param* p = api->param_alloc();
  ASSERT_TRUE(x265_opening_params(params, query_encoder_caps(VideoCodec::Hevc), api, *p));
  EXPECT_EQ(p->frameNumThreads, 1);
  EXPECT_EQ(p->bframes, 0);
  EXPECT_EQ(p->lookaheadDepth, 0);
  EXPECT_EQ(p->rc.cuTree, 0);
  EXPECT_EQ(p->rc.rateControlMode, X265_RC_ABR);
  EXPECT_EQ(p->rc.bitrate, 15308);
  EXPECT_EQ(p->rc.vbvMaxBitrate, 15308);
  EXPECT_EQ(p->rc.vbvBufferSize, int(vbv_bits(params) / 1000));
  EXPECT_DOUBLE_EQ(p->rc.vbvBufferInit, 1.0);
  EXPECT_EQ(p->maxSlices, 4u);
  EXPECT_EQ(p->maxNumReferences, 1);
  EXPECT_EQ(p->bIntraRefresh, 1);
  EXPECT_EQ(p->keyframeMax, 60);
  api->param_free(p);
}

// x265's pool has as many threads as the stream may use processors, never more than the opening
// thread may run on (taskset, the cgroup), and the latter when the stream does not say.
TEST(X265, ThePoolFollowsTheProcessorsTheStreamMayUse) {
  struct Case {
    std::uint32_t stream, usable, threads;
  } cases[] = {{0, 8, 8}, {0, 4, 4}, {4, 8, 4}, {2, 8, 2}, {12, 4, 4}, {1, 16, 1}, {0, 0, 1}, {3, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("stream {} of {} usable", c.stream, c.usable));
    EXPECT_EQ(x265_pool_threads(c.stream, c.usable), c.threads);
  }
}

TEST(X265, MainWithKeyFramesOnlyWhenForced) {
  TempFolder folder;
  auto params = small(VideoCodec::Hevc);
  auto encoder = open_encoder(params);
  ASSERT_TRUE(encoder) << encode_error_words(encoder.error());
  auto frames = encode_run(**encoder, 12, {0, 7});
  ASSERT_EQ(frames.size(), 12u);
  for (std::size_t n = 0; n < frames.size(); ++n) {
    bool idr = n == 0 || n == 7;
    EXPECT_EQ(frames[n].kind, idr ? picture_idr : picture_p) << n;
    EXPECT_EQ(frames[n].slice_offsets.size(), 4u) << n;
  }
  auto file = folder.path() / "out.hevc";
  testing::write_stream(file, frames);
  auto probed = probe_frames(file, "hevc");
  ASSERT_EQ(probed.size(), 12u);
  for (std::size_t n = 0; n < probed.size(); ++n) {
    EXPECT_EQ(probed[n].find("key_frame=1") != std::string::npos, n == 0 || n == 7) << probed[n];
    EXPECT_NE(probed[n].find("pix_fmt=yuv420p|"), std::string::npos) << probed[n];
  }
  auto trace = trace_headers(file, "hevc");
  auto profiles = lines_with(trace, "general_profile_idc");
  ASSERT_FALSE(profiles.empty());
  EXPECT_EQ(trace_value(profiles[0]), 1);  // Main
  EXPECT_EQ(lines_with(trace, "first_slice_segment_in_pic_flag").size(), 4u * 12);
}

// x265 codes the slices the client asks for (as many as the picture has CTU rows), each picture
// still leaving in the call that took it; params() says what it codes.
TEST(X265, CodesTheSlicesAskedForWithoutHoldingAPictureBack) {
  struct Case {
    std::uint32_t width, height, slices, coded;
  } cases[] = {{640, 368, 8, 8}, {320, 192, 3, 3}, {64, 64, 4, 2}};
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} {} slices", c.width, c.height, c.slices));
    auto params = small(VideoCodec::Hevc, c.width, c.height);
    params.slices = c.slices;
    auto encoder = open_encoder(params);
    ASSERT_TRUE(encoder) << encode_error_words(encoder.error());
    EXPECT_EQ((*encoder)->params().slices, c.coded);
    auto frames = encode_run(**encoder, 6, {0, 4});  // every call gives its own picture back
    ASSERT_EQ(frames.size(), 6u);
    for (std::size_t n = 0; n < frames.size(); ++n) {
      EXPECT_EQ(frames[n].kind, n == 0 || n == 4 ? picture_idr : picture_p) << n;
      ASSERT_EQ(frames[n].slice_offsets.size(), c.coded) << n;
      for (std::size_t i = 1; i < c.coded; ++i) {
        int type = nal_type_at(frames[n], frames[n].slice_offsets[i], true);
        EXPECT_TRUE(n == 0 || n == 4 ? type == 19 || type == 20 : type == 1) << n << ": " << type;  // IDR or trail
      }
    }
    auto file = folder.path() / "slices.hevc";
    testing::write_stream(file, frames);
    EXPECT_EQ(lines_with(trace_headers(file, "hevc"), "first_slice_segment_in_pic_flag").size(), 6u * c.coded);
    EXPECT_EQ(probe_frames(file, "hevc").size(), 6u);
  }
}

TEST(X265, Main10CarriesTheHdrDescriptionOnKeyFramesOnly) {
  TempFolder folder;
  auto params = small(VideoCodec::Hevc);
  params.ten_bit = 1;
  params.matrix = 2;
  params.pq = 1;
  params.hdr_sei = 1;
  params.hdr_metadata = {34000, 16000, 13250, 34500, 7500, 3000, 15635, 16450, 1000, 50, 800, 300, 600};
  auto encoder = open_encoder(params);
  ASSERT_TRUE(encoder) << encode_error_words(encoder.error());
  auto frames = encode_run(**encoder, 8, {0, 5}, true);
  auto file = folder.path() / "hdr.hevc";
  testing::write_stream(file, frames);
  auto probed = probe_frames(file, "hevc");
  ASSERT_EQ(probed.size(), 8u);
  for (std::size_t n = 0; n < probed.size(); ++n) {
    SCOPED_TRACE(probed[n]);
    const auto& f = probed[n];
    EXPECT_NE(f.find("pix_fmt=yuv420p10le"), std::string::npos);
    EXPECT_NE(f.find("color_space=bt2020nc"), std::string::npos);
    EXPECT_NE(f.find("color_primaries=bt2020"), std::string::npos);
    EXPECT_NE(f.find("color_transfer=smpte2084"), std::string::npos);
    bool key = n == 0 || n == 5;
    EXPECT_EQ(f.find("key_frame=1") != std::string::npos, key);
    // ffmpeg's decoder repeats the last SEI on every picture of the sequence; the SEI units
    // themselves ride on the key frames alone.
    EXPECT_EQ(has_nal(frames[n], 39, true), key);
    {
      EXPECT_NE(f.find("red_x=34000/50000|red_y=16000/50000|green_x=13250/50000|green_y=34500/50000|blue_x=7500/"
                       "50000|blue_y=3000/50000|white_point_x=15635/50000|white_point_y=16450/50000|min_luminance=50/"
                       "10000|max_luminance=10000000/10000"),
                std::string::npos);
      EXPECT_NE(f.find("max_content=800|max_average=300"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace larkspool::stream_encode
