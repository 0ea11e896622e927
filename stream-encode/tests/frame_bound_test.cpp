// The frame bound: the rate and the buffer both libraries are given under it, and the picture coded
// again when a coding still goes past it.
#include <cmath>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "stream-encode/encoder.h"
#include "stream-encode/x264_settings.h"
#include "stream-encode/x265_settings.h"

namespace larkspool::stream_encode {
namespace {

using stream_contract::VideoCodec;

EncoderParams hd(VideoCodec codec, std::uint32_t fps, std::uint32_t bitrate_bps, std::uint32_t max_frame_bytes) {
  EncoderParams p;
  p.codec = codec;
  p.width = 1920;
  p.height = 1080;
  p.fps_num = fps;
  p.bitrate_bps = bitrate_bps;
  p.max_frame_bytes = max_frame_bytes;
  return p;
}

TEST(FrameBound, BudgetRateAndBuffer) {
  EXPECT_EQ(frame_budget_bits(0), 0xFFFFFFFFu);
  EXPECT_EQ(frame_budget_bits(100'000), 640'000u);
  EXPECT_EQ(bounded_rate_bps(0, 60, 1), 0xFFFFFFFFu);
  EXPECT_EQ(bounded_rate_bps(100'000, 60, 1), 38'400'000u);
  EXPECT_EQ(bounded_rate_bps(100'000, 60000, 1001), 38'361'638u);
  EXPECT_EQ(bounded_rate_bps(800'000'000, 240, 1), 0xFFFFFFFFu);  // no more than a u32 holds
  struct Case {
    std::uint32_t bitrate_bps, max_frame_bytes, buffer;
  } cases[] = {
      {20'000'000, 0, 366'666},        // no bound: the VBV
      {20'000'000, 100'000, 366'666},  // within the budget: the VBV
      {60'000'000, 100'000, 640'000},  // past it: the budget
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitrate_bps);
    auto p = hd(VideoCodec::H264, 60, c.bitrate_bps, c.max_frame_bytes);
    EXPECT_EQ(buffer_bits(p), c.buffer);
  }
}

// Whatever rate is asked and however far x264's correction goes, neither library is given a rate
// whose one picture, nor a buffer that, passes the frame budget: a library's VBV holds at least
// one picture at its rate.
TEST(FrameBound, NeitherLibraryIsGivenMoreThanTheBudget) {
  constexpr std::uint32_t bound = 628'972;  // four blocks of 1,024-byte packets
  const std::uint64_t budget_kbit = frame_budget_bits(bound) / 1000;
  for (std::uint32_t fps : {30u, 60u, 144u}) {
    for (std::uint32_t bitrate : {50'000'000u, 400'000'000u, 4'000'000'000u}) {
      SCOPED_TRACE(fmt::format("{} b/s at {} fps", bitrate, fps));
      auto params = hd(VideoCodec::H264, fps, bitrate, bound);
      for (double correction : {1.0, 2.5, 4.0}) {
        x264_param_t p;
        ASSERT_TRUE(x264_opening_params(params, query_encoder_caps(VideoCodec::H264), correction, p));
        EXPECT_LE(std::uint64_t(p.rc.i_vbv_buffer_size), budget_kbit);
        EXPECT_LE(std::uint64_t(p.rc.i_vbv_max_bitrate) / fps, budget_kbit);
        EXPECT_EQ(p.rc.i_bitrate, p.rc.i_vbv_max_bitrate);
      }
      params.codec = VideoCodec::Hevc;
      const x265_api* api = x265_api_get(8);
      ASSERT_NE(api, nullptr);
      x265_param* p = api->param_alloc();
      ASSERT_TRUE(x265_opening_params(params, query_encoder_caps(VideoCodec::Hevc), api, *p));
      EXPECT_LE(std::uint64_t(p->rc.vbvBufferSize), budget_kbit);
      EXPECT_LE(std::uint64_t(p->rc.vbvMaxBitrate) / fps, budget_kbit);
      EXPECT_EQ(p->rc.bitrate, p->rc.vbvMaxBitrate);
      api->param_free(p);
    }
  }
}

TEST(FrameBound, RecodingQuantiserTable) {
  struct Case {
    std::uint32_t qp;
    std::size_t bytes;
    bool was_key;
    std::uint32_t want;
  } cases[] = {
      {30, 10'001, true, 32},   // just past: at least two steps
      {30, 16'000, true, 36},   // twice the budget of 8,000: six steps
      {30, 16'000, false, 42},  // a predicted picture: six more, as the key frame costs more
      {30, 64'000, true, 48},   // eight times: eighteen
      {49, 64'000, true, 51},   // never past the top
      {51, 64'000, true, 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} B at {}", c.bytes, c.qp));
    EXPECT_EQ(recoding_qp(c.qp, c.bytes, 10'000, c.was_key), c.want);
  }
}

// An encoder whose every coding has the size a table gives, to follow what encode() asks of it.
class SizedEncoder final : public Encoder {
 public:
  explicit SizedEncoder(std::uint32_t max_frame_bytes) { params_.max_frame_bytes = max_frame_bytes; }
  struct Call {
    bool force_idr;
    std::optional<std::uint32_t> qp;
  };
  std::vector<Call> calls;
  EncodeResult<void> reconfigure(const EncoderParams&) override { return {}; }

 protected:
  // A predicted picture of 10,000 bytes at 30; a key frame of 40,000 bytes at 30, half that every
  // six steps.
  EncodeResult<EncodedFrame> code(const stream_contract::PictureView&, const PictureControl& control,
                                  std::optional<std::uint32_t> qp) override {
    calls.push_back({control.force_idr, qp});
    EncodedFrame frame;
    frame.kind = control.force_idr ? picture_idr : picture_p;
    frame.avg_qp = qp.value_or(30);
    double bytes = control.force_idr ? 40'000 * std::exp2((30.0 - frame.avg_qp) / 6) : 10'000;
    frame.data.resize(std::size_t(bytes));
    frame.timestamp = control.timestamp;
    return frame;
  }
};

// A picture past the bound is coded again as a key frame, each time coarser, and the first coding
// that fits goes out; with no bound, or within it, the first coding does.
TEST(FrameBound, APictureIsCodedAgainUntilItFits) {
  struct Case {
    const char* name;
    std::uint32_t bound;
    std::vector<std::optional<std::uint32_t>> qps;
    std::size_t bytes;
  } cases[] = {
      {"no bound", 0, {std::nullopt}, 10'000},
      {"within it", 10'000, {std::nullopt}, 10'000},
      // 10,000 against a budget of 4,000: eight steps and six for a key frame, 7,937 bytes at 44;
      // then six more.
      {"past it", 5'000, {std::nullopt, 44, 50}, 3'968},
      {"past it at the top", 500, {std::nullopt, 51}, 3'535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SizedEncoder encoder(c.bound);
    auto frame = encoder.encode({}, PictureControl{false, 7});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data.size(), c.bytes);
    EXPECT_EQ(frame->timestamp, 7u);
    EXPECT_EQ(frame->first_coding_bytes, c.qps.size() > 1 ? 10'000u : 0u);
    ASSERT_EQ(encoder.calls.size(), c.qps.size());
    for (std::size_t i = 0; i < c.qps.size(); ++i) {
      EXPECT_EQ(encoder.calls[i].qp, c.qps[i]) << i;
      EXPECT_EQ(encoder.calls[i].force_idr, i > 0) << i;
    }
  }
}

}  // namespace
}  // namespace larkspool::stream_encode
