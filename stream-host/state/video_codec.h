// The video codecs a stream can carry.
#pragma once

#include <cstdint>

namespace larkspool::stream_host {

enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

}  // namespace larkspool::stream_host
