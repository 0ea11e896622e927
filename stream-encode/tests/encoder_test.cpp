// Both libraries behind the encoder operations, checked on what they wrote.
#include "stream-encode/encoder.h"

#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "stream-encode/ltr_state.h"
#include "stream-encode/tests/stream_probe.h"
#include "stream-encode/x264_settings.h"
#include "stream-encode/x265_settings.h"

namespace larkspool::stream_encode {
namespace {

using stream_contract::codec_text;
using stream_contract::EncoderTuning;
using stream_contract::VideoCodec;
using testing::lines_with;
using testing::MovingPicture;
using testing::probe_frames;
using testing::TempFolder;
using testing::trace_headers;
using testing::trace_value;

EncoderParams small(VideoCodec codec, std::uint32_t width = 320, std::uint32_t height = 192) {
  EncoderParams p;
  p.codec = codec;
  p.width = width;
  p.height = height;
  p.fps_num = 30;
  p.bitrate_bps = 1'000'000;
  return p;
}

// Encodes `count` frames, forcing IDRs at the given frame numbers; every call must give its own
// access unit back.
std::vector<EncodedFrame> encode_run(Encoder& encoder, std::uint32_t count, std::vector<std::uint32_t> idrs,
                                     bool ten_bit = false) {
  MovingPicture picture(encoder.params().width, encoder.params().height, ten_bit);
  std::vector<EncodedFrame> frames;
  for (std::uint32_t n = 0; n < count; ++n) {
    bool force = std::find(idrs.begin(), idrs.end(), n) != idrs.end();
    auto frame = encoder.encode(picture.frame(n), PictureControl{force, n});
    EXPECT_TRUE(frame) << "frame " << n << ": " << (frame ? "" : encode_error_key(frame.error()));
    if (!frame) break;
    EXPECT_FALSE(frame->data.empty());
    EXPECT_EQ(frame->timestamp, n);
    frames.push_back(std::move(*frame));
  }
  return frames;
}

// The NAL unit type at a slice offset, after its start code.
int nal_type_at(const EncodedFrame& frame, std::uint64_t offset, bool hevc) {
  const auto& d = frame.data;
  std::size_t i = offset;
  while (i + 3 < d.size() && d[i] == 0) ++i;
  if (i >= d.size() || d[i] != 1 || i - offset < 2) return -1;
  return hevc ? (d[i + 1] >> 1) & 0x3F : d[i + 1] & 0x1F;
}

bool has_nal(const EncodedFrame& frame, int type, bool hevc) {
  const auto& d = frame.data;
  for (std::size_t i = 0; i + 3 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (hevc ? (d[i + 3] >> 1) & 0x3F : d[i + 3] & 0x1F) == type)
      return true;
  return false;
}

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
    const char* text;
  };
  auto ten_h264 = small(VideoCodec::H264);
  ten_h264.ten_bit = 1;
  auto huge = small(VideoCodec::Hevc, 20000, 20000);
  std::vector<Case> cases = {
      {small(VideoCodec::Av1), "encode.error.unsupportedCodec (Av1)"},
      {ten_h264, "encode.error.unsupportedCodec (H264)"},
      {huge, "encode.error.invalidConfig"},
      {small(VideoCodec::H264, 0, 0), "encode.error.invalidConfig"},
  };
  for (const auto& c : cases) {
    auto opened = open_encoder(c.params);
    ASSERT_FALSE(opened);
    EXPECT_EQ(encode_error_key(opened.error()), c.text);
  }
  (void)Kind::Busy;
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

TEST(X264, HighProfileSlicesAndKeyFramesOnlyWhenForced) {
  TempFolder folder;
  auto params = small(VideoCodec::H264, 320, 320);
  params.slices = 4;
  auto encoder = open_encoder(params);
  ASSERT_TRUE(encoder) << encode_error_key(encoder.error());
  auto frames = encode_run(**encoder, 30, {0, 12});
  ASSERT_EQ(frames.size(), 30u);
  for (std::size_t n = 0; n < frames.size(); ++n) {
    SCOPED_TRACE(n);
    bool idr = n == 0 || n == 12;
    EXPECT_EQ(frames[n].kind, idr ? picture_idr : picture_p);
    ASSERT_EQ(frames[n].slice_offsets.size(), 4u);
    EXPECT_EQ(frames[n].slice_offsets.front(), 0u);
    // The first offset may hold the parameter sets; each other one begins a slice.
    for (std::size_t s = 1; s < 4; ++s)
      EXPECT_EQ(nal_type_at(frames[n], frames[n].slice_offsets[s], false), idr ? 5 : 1);
  }
  auto file = folder.path() / "out.h264";
  testing::write_stream(file, frames);
  auto trace = trace_headers(file, "h264");
  auto profiles = lines_with(trace, "profile_idc");
  ASSERT_FALSE(profiles.empty());
  for (const auto& line : profiles) EXPECT_EQ(trace_value(line), 100);
  for (std::size_t n = 0; n < frames.size(); ++n)
    EXPECT_EQ(has_nal(frames[n], 7, false), n == 0 || n == 12) << n;  // parameter sets before each IDR only
  EXPECT_EQ(lines_with(trace, "first_mb_in_slice").size(), 4u * 30);
  auto refs = lines_with(trace, "max_num_ref_frames");
  ASSERT_FALSE(refs.empty());
  // The client did not say: four long-term slots a mark apart, all held in the buffer.
  EXPECT_EQ(trace_value(refs[0]), 16);
  auto probed = probe_frames(file, "h264");
  ASSERT_EQ(probed.size(), 30u);
  for (std::size_t n = 0; n < probed.size(); ++n)
    EXPECT_EQ(probed[n].find("key_frame=1") != std::string::npos, n == 0 || n == 12) << probed[n];
}

// Sliced threads follow the processors the encoder may use and what the picture's size and rate
// want (a quarter of 1080p60 a thread), at most sixteen; each codes as many slices as the others,
// at least the slices asked for, at most sixteen.
TEST(X264, SlicedThreadsFollowTheProcessorsAndThePicture) {
  struct Case {
    std::uint32_t width, height, fps, slices, processors;
    X264SliceLayout layout;
  } cases[] = {
      {1920, 1080, 60, 4, 8, {4, 4}},   {1920, 1080, 60, 4, 2, {2, 4}},    {1920, 1080, 60, 4, 1, {1, 4}},
      {2560, 1440, 60, 4, 8, {8, 8}},   {2560, 1440, 60, 4, 4, {4, 4}},    {2560, 1440, 60, 4, 3, {3, 6}},
      {3840, 2160, 60, 4, 8, {8, 8}},   {3840, 2160, 60, 1, 6, {6, 6}},    {3840, 2160, 60, 4, 5, {5, 5}},
      {3840, 2160, 60, 12, 5, {5, 15}}, {3840, 2160, 60, 4, 12, {12, 12}}, {3840, 2160, 60, 13, 12, {8, 16}},
      {1920, 1080, 60, 3, 8, {4, 4}},   {1920, 1080, 60, 8, 8, {4, 8}},    {1280, 720, 60, 6, 8, {2, 6}},
      {1920, 1080, 30, 2, 8, {2, 2}},   {64, 64, 60, 4, 8, {1, 4}},        {3840, 2160, 60, 4, 64, {16, 16}},
      {3840, 2160, 30, 4, 64, {8, 8}},  {7680, 4320, 60, 4, 64, {16, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}@{} {} slices on {}", c.width, c.height, c.fps, c.slices, c.processors));
    EXPECT_EQ(x264_slice_layout(c.slices, c.width, c.height, c.fps, 1, c.processors), c.layout);
  }
}

// Every size gets the slices its layout cuts, each a slice NAL unit at its offset.
TEST(X264, EverySizeGetsItsSlices) {
  struct Case {
    std::uint32_t width, height, fps, slices, processors, coded;
  } cases[] = {{1920, 1080, 60, 4, 8, 4}, {1280, 720, 60, 4, 8, 4},  {3840, 2160, 60, 4, 8, 8},
               {3840, 2160, 60, 4, 2, 4}, {1920, 1080, 60, 8, 8, 8}, {1920, 1080, 60, 3, 3, 3},
               {1920, 1080, 30, 2, 8, 2}, {64, 64, 60, 4, 8, 4},     {1280, 720, 60, 6, 8, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}@{} {} slices on {}", c.width, c.height, c.fps, c.slices, c.processors));
    auto params = small(VideoCodec::H264, c.width, c.height);
    params.fps_num = c.fps;
    params.slices = c.slices;
    params.processors = c.processors;
    auto encoder = open_encoder(params);
    ASSERT_TRUE(encoder) << encode_error_key(encoder.error());
    EXPECT_EQ((*encoder)->params().slices, c.coded);
    testing::DriftingTexture picture(c.width, c.height);
    for (std::uint32_t n = 0; n < 2; ++n) {
      auto frame = (*encoder)->encode(picture.frame(n), PictureControl{n == 0, n});
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->slice_offsets.size(), c.coded);
      for (std::size_t s = 1; s < c.coded; ++s)
        EXPECT_EQ(nal_type_at(*frame, frame->slice_offsets[s], false), n == 0 ? 5 : 1);
    }
  }
}

TEST(X264, TheColourDescriptionFollowsTheChoice) {
  struct Case {
    std::uint8_t matrix, full_range;
    const char* range;
    const char* space;
    const char* primaries;
    const char* transfer;
  } cases[] = {
      {0, 0, "tv", "smpte170m", "smpte170m", "smpte170m"},
      {1, 0, "tv", "bt709", "bt709", "bt709"},
      {1, 1, "pc", "bt709", "bt709", "bt709"},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.space);
    auto params = small(VideoCodec::H264, 64, 64);
    params.matrix = c.matrix;
    params.full_range = c.full_range;
    auto encoder = open_encoder(params);
    ASSERT_TRUE(encoder);
    auto file = folder.path() / "vui.h264";
    testing::write_stream(file, encode_run(**encoder, 2, {0}));
    auto probed = probe_frames(file, "h264");
    ASSERT_FALSE(probed.empty());
    EXPECT_NE(probed[0].find(fmt::format("color_range={}", c.range)), std::string::npos) << probed[0];
    EXPECT_NE(probed[0].find(fmt::format("color_space={}", c.space)), std::string::npos) << probed[0];
    EXPECT_NE(probed[0].find(fmt::format("color_primaries={}", c.primaries)), std::string::npos) << probed[0];
    EXPECT_NE(probed[0].find(fmt::format("color_transfer={}", c.transfer)), std::string::npos) << probed[0];
  }
}

TEST(X264, TheDeclaredReferencesFollowTheClient) {
  struct Case {
    std::uint32_t width, height, refs, ltr_frames, refresh_period;
    long declared;
    std::uint32_t slots;
  } cases[] = {
      {64, 64, 1, 0, 0, 1, 0},   // a one-reference client without refresh
      {64, 64, 1, 0, 30, 1, 0},  // ... and with it: x264 cannot forget references then
      {64, 64, 2, 0, 0, 2, 0},
      {64, 64, 2, 4, 0, 16, 4},  // the slots' pictures stay in the buffer
      {1280, 720, 0, 4, 0, 16, 4},
      {3840, 2160, 0, 4, 0, 4, 1},  // a level-5.1 buffer holds five such pictures: one slot
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{}x{} refs {} ltr {} refresh {}", c.width, c.height, c.refs, c.ltr_frames, c.refresh_period));
    auto params = small(VideoCodec::H264, c.width, c.height);
    params.ref_frames = c.refs;
    params.ltr_frames = c.ltr_frames;
    params.intra_refresh_period = c.refresh_period;
    auto encoder = open_encoder(params);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(ltr_count((*encoder)->params(), (*encoder)->caps()), c.slots);
    EXPECT_EQ((*encoder)->caps().ref_pic_invalidation, c.refresh_period == 0);
    auto file = folder.path() / "refs.h264";
    testing::write_stream(file, encode_run(**encoder, 2, {0}));
    auto lines = lines_with(trace_headers(file, "h264"), "max_num_ref_frames");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(trace_value(lines[0]), c.declared);
    // What the session's log line says the sequence declares.
    EXPECT_EQ(long((*encoder)->declared_references()), c.declared);
  }
}

// A client that lost pictures: the encoder is told through the real bookkeeping of the loop, the
// stream the client keeps skips the lost pictures and those coded from them, and ffmpeg decodes
// every picture from the recovery picture on exactly as it does with nothing lost. (ffmpeg 5.1
// loses the frame-number offset when the skipped pictures span the wrap of frame_num, 32 pictures
// here, and then drops what follows as out of order; the cases skip within one wrap.)
TEST(X264, ARecoveryPictureDecodesWithoutThePicturesTheClientLost) {
  struct Case {
    std::uint32_t first_lost, last_lost, reported_at;
    bool recovery;
  } cases[] = {
      {23, 25, 28, true},   // slots hold 13, 17, 21, 25 -> 21, the newest before the loss
      {21, 21, 23, true},   // the slot of 21 is lost too -> 17
      {42, 44, 52, true},   // a late report: 45 and 49 are lost too, 41 is still held
      {3, 4, 6, false},     // nothing marked before the loss: a key frame
      {10, 11, 40, false},  // the slots hold only later pictures: a key frame
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("lost {}-{} reported at {}", c.first_lost, c.last_lost, c.reported_at));
    auto params = small(VideoCodec::H264);
    params.slices = 2;
    auto encoder = open_encoder(params);
    ASSERT_TRUE(encoder) << encode_error_key(encoder.error());
    LtrState ltr(ltr_count((*encoder)->params(), (*encoder)->caps()));
    ASSERT_EQ(ltr.slots().size(), 4u);
    MovingPicture picture(params.width, params.height, false);
    std::vector<EncodedFrame> frames;  // frames[i] carries frame index i + 1, as the packetiser numbers
    std::uint32_t answered = 0;
    for (std::uint32_t index = 1; index <= 60; ++index) {
      std::optional<std::uint32_t> lost;
      if (index == c.reported_at) lost = c.first_lost;
      auto d = ltr.decide(index == 1, lost, index);
      PictureControl control{d.force_key, index};
      control.mark_ltr = d.mark;
      control.mark_slot = ltr.next_slot();
      control.use_ltr = d.recovery;
      control.use_bitmap = d.use_bitmap;
      auto frame = (*encoder)->encode(picture.frame(index), control);
      ASSERT_TRUE(frame);
      ltr.encoded(frame->ltr_frame);
      ltr.handed_on();
      if (index == c.reported_at) {
        EXPECT_EQ(d.recovery, c.recovery);
        EXPECT_EQ(frame->kind, c.recovery ? picture_p : picture_idr);
        answered = index;
      } else {
        EXPECT_EQ(frame->kind, index == 1 ? picture_idr : picture_p) << index;
      }
      frames.push_back(std::move(*frame));
    }
    ASSERT_EQ(answered, c.reported_at);
    auto whole = folder.path() / "whole.h264";
    testing::write_stream(whole, frames);
    // The client: everything up to the loss, nothing until the answer, everything after it.
    std::vector<EncodedFrame> kept;
    for (std::uint32_t index = 1; index <= frames.size(); ++index)
      if (index < c.first_lost || index >= c.reported_at) kept.push_back(frames[index - 1]);
    auto lossy = folder.path() / "lossy.h264";
    testing::write_stream(lossy, kept);
    auto all = testing::decode_md5s(whole, "h264");
    auto seen = testing::decode_md5s(lossy, "h264");
    ASSERT_EQ(all.md5s.size(), frames.size()) << all.errors;
    ASSERT_EQ(seen.md5s.size(), kept.size()) << seen.errors;
    for (std::uint32_t index = c.reported_at; index <= frames.size(); ++index)
      EXPECT_EQ(seen.md5s[kept.size() - (frames.size() - index) - 1], all.md5s[index - 1]) << "frame " << index;
  }
}

// The encoder says truthfully what it could do: a slot whose picture x264 no longer holds, or an
// empty one, gives a key frame instead of a recovery picture.
TEST(X264, ARecoveryFromAPictureNoLongerHeldIsAKeyFrame) {
  auto encoder = open_encoder(small(VideoCodec::H264, 64, 64));
  ASSERT_TRUE(encoder);
  MovingPicture picture(64, 64, false);
  auto encode = [&](std::uint32_t n, PictureControl control) {
    control.timestamp = n;
    auto frame = (*encoder)->encode(picture.frame(n), control);
    EXPECT_TRUE(frame);
    return frame ? std::move(*frame) : EncodedFrame{};
  };
  encode(0, {true});
  PictureControl mark;
  mark.mark_ltr = true;
  mark.mark_slot = 1;
  auto marked = encode(1, mark);
  EXPECT_TRUE(marked.ltr_frame);
  EXPECT_EQ(marked.ltr_frame_idx, 1u);
  EXPECT_EQ(marked.ltr_frame_bitmap, 2u);
  PictureControl empty_slot;
  empty_slot.use_ltr = true;
  empty_slot.use_bitmap = 1u << 0;
  EXPECT_EQ(encode(2, empty_slot).kind, picture_idr);
  encode(3, mark);  // the IDR emptied slot 1; mark it again
  for (std::uint32_t n = 4; n < 30; ++n) EXPECT_EQ(encode(n, {}).kind, picture_p);
  PictureControl gone;
  gone.use_ltr = true;
  gone.use_bitmap = 1u << 1;
  auto answer = encode(30, gone);
  EXPECT_EQ(answer.kind, picture_idr);
  EXPECT_EQ(answer.ltr_frame_bitmap, 0u);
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
    ASSERT_TRUE(encoder) << encode_error_key(encoder.error());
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

// x264's buffer holds at least one picture at the rate it is given: up to a correction that fills
// the stream's VBV once a picture the buffer is that VBV, beyond it one picture at the corrected
// rate; the correction never goes below 1 nor past four times the rate.
TEST(X264, TheCorrectedRateWidensTheBufferOnlyPastTheVbv) {
  auto params = small(VideoCodec::H264, 1920, 1080);
  params.fps_num = 60;
  params.bitrate_bps = 15'000'000;  // 250 kbit a picture, a VBV of 275
  struct Case {
    double correction;
    int kbps, buffer;
  } cases[] = {{0.5, 15000, 275}, {1.0, 15000, 275}, {1.1, 16500, 275}, {2.0, 30000, 500}, {9.0, 60000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.correction);
    x264_param_t p;
    ASSERT_TRUE(x264_opening_params(params, query_encoder_caps(VideoCodec::H264), c.correction, p));
    EXPECT_EQ(p.rc.i_bitrate, c.kbps);
    EXPECT_EQ(p.rc.i_vbv_max_bitrate, c.kbps);
    EXPECT_EQ(p.rc.i_vbv_buffer_size, c.buffer);
  }
}

TEST(X265, MainWithKeyFramesOnlyWhenForced) {
  TempFolder folder;
  auto params = small(VideoCodec::Hevc);
  auto encoder = open_encoder(params);
  ASSERT_TRUE(encoder) << encode_error_key(encoder.error());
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
    ASSERT_TRUE(encoder) << encode_error_key(encoder.error());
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

TEST(X265, Main10CarriesTheHdrDescriptionOnKeyFramesOnly) {
  TempFolder folder;
  auto params = small(VideoCodec::Hevc);
  params.ten_bit = 1;
  params.matrix = 2;
  params.pq = 1;
  params.hdr_sei = 1;
  params.hdr_metadata = {34000, 16000, 13250, 34500, 7500, 3000, 15635, 16450, 1000, 50, 800, 300, 600};
  auto encoder = open_encoder(params);
  ASSERT_TRUE(encoder) << encode_error_key(encoder.error());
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
