// What the machine's video encoder makes, asked once at host start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace larkspool::stream_host {

struct TenBitProbe {
  std::optional<bool> ten_bit;  // absent: no encoder gave an answer
  std::string reason;           // why not, when absent, in the log's words (with a code where it has one)
};

// Whether HEVC Main10 can be made; run only when the host_hdr setting is on.
TenBitProbe probe_ten_bit_encoder();

// The codec-mode mask the server information announces: 0x1 for H.264 and 0x100 for HEVC Main,
// each only when the encoder opens that codec.
std::uint32_t encoder_codec_modes();

}  // namespace larkspool::stream_host
