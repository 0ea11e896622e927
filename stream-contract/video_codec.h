// The video codecs a stream can carry (the encoder's own enumeration).
#pragma once

#include "stream-encode/video_codec.h"

namespace larkspool::stream_host {

using VideoCodec = stream_encode::VideoCodec;

}  // namespace larkspool::stream_host
