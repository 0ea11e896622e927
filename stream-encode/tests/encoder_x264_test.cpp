// The H.264 encoder: profile, slices and their threads, key frames only when forced, the colour
// description, the client's references, recovery pictures, the corrected rate's buffer.
#include "stream-encode/tests/encoder_rig.h"

namespace larkspool::stream_encode {
namespace {

using namespace encoder_rig;

TEST(X264, HighProfileSlicesAndKeyFramesOnlyWhenForced) {
  TempFolder folder;
  auto params = small(VideoCodec::H264, 320, 320);
  params.slices = 4;
  auto encoder = open_encoder(params);
  ASSERT_TRUE(encoder) << encode_error_words(encoder.error());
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
    ASSERT_TRUE(encoder) << encode_error_words(encoder.error());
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
    ASSERT_TRUE(encoder) << encode_error_words(encoder.error());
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

}  // namespace
}  // namespace larkspool::stream_encode
