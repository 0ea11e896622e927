// What the encoder cases share: small parameters for either codec and a look at a frame's NAL units.
#pragma once

#include "stream-encode/encoder.h"

#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "stream-encode/ltr_state.h"
#include "stream-encode/tests/stream_probe.h"
#include "stream-encode/x264_settings.h"
#include "stream-encode/x265_settings.h"

namespace larkspool::stream_encode::encoder_rig {

using stream_contract::codec_text;
using stream_contract::EncoderTuning;
using stream_contract::VideoCodec;
using testing::lines_with;
using testing::MovingPicture;
using testing::probe_frames;
using testing::TempFolder;
using testing::trace_headers;
using testing::trace_value;

inline EncoderParams small(VideoCodec codec, std::uint32_t width = 320, std::uint32_t height = 192) {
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
inline std::vector<EncodedFrame> encode_run(Encoder& encoder, std::uint32_t count, std::vector<std::uint32_t> idrs,
                                            bool ten_bit = false) {
  MovingPicture picture(encoder.params().width, encoder.params().height, ten_bit);
  std::vector<EncodedFrame> frames;
  for (std::uint32_t n = 0; n < count; ++n) {
    bool force = std::find(idrs.begin(), idrs.end(), n) != idrs.end();
    auto frame = encoder.encode(picture.frame(n), PictureControl{force, n});
    EXPECT_TRUE(frame) << "frame " << n << ": " << (frame ? "" : encode_error_words(frame.error()));
    if (!frame) break;
    EXPECT_FALSE(frame->data.empty());
    EXPECT_EQ(frame->timestamp, n);
    frames.push_back(std::move(*frame));
  }
  return frames;
}

// The NAL unit type at a slice offset, after its start code.
inline int nal_type_at(const EncodedFrame& frame, std::uint64_t offset, bool hevc) {
  const auto& d = frame.data;
  std::size_t i = offset;
  while (i + 3 < d.size() && d[i] == 0) ++i;
  if (i >= d.size() || d[i] != 1 || i - offset < 2) return -1;
  return hevc ? (d[i + 1] >> 1) & 0x3F : d[i + 1] & 0x1F;
}

inline bool has_nal(const EncodedFrame& frame, int type, bool hevc) {
  const auto& d = frame.data;
  for (std::size_t i = 0; i + 3 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (hevc ? (d[i + 3] >> 1) & 0x3F : d[i + 3] & 0x1F) == type)
      return true;
  return false;
}

}  // namespace larkspool::stream_encode::encoder_rig
