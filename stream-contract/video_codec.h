// The video codecs a stream can carry.
#pragma once

#include <cstdint>
#include <string_view>

namespace larkspool::stream_contract {

enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

// "H264", "Hevc", "Av1".
constexpr std::string_view codec_text(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::Hevc: return "Hevc";
    case VideoCodec::Av1: return "Av1";
  }
  return "?";
}

}  // namespace larkspool::stream_contract
