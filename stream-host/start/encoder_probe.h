// Whether the machine's video encoder can make 10-bit HEVC, asked once at host start.
#pragma once

#include <optional>
#include <string>

namespace larkspool::stream_host {

struct TenBitProbe {
  std::optional<bool> ten_bit;  // absent: no encoder gave an answer
  std::string reason;           // why not, when absent (an error key, with its code where it has one)
};

// A blocking call; run only when the host_hdr setting is on.
TenBitProbe probe_ten_bit_encoder();

}  // namespace larkspool::stream_host
