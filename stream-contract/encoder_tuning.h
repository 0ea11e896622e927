// How the host tunes the video encoder: the client's session carries it, the encoder applies it.
#pragma once

#include <cstdint>

namespace larkspool::stream_contract {

// The host's encoder settings; all zero is the default tuning.
struct EncoderTuning {
  std::uint32_t preset = 0;       // 1..7 selects P1..P7
  std::uint8_t two_pass = 0;      // 1 one pass, 2 quarter, 3 full
  std::uint8_t aq = 0;            // 1 off, 2 always on
  std::uint32_t vbv_percent = 0;  // 100..400
  std::uint8_t min_qp = 0;        // 0 none, capped at 51

  bool operator==(const EncoderTuning&) const = default;
};

}  // namespace larkspool::stream_contract
