// Mode timings by the VESA Coordinated Video Timings formula (standard blanking), as X's own
// `cvt` tool gives them: how a mode an output lacks is made.
#pragma once

#include <cstdint>

namespace larkspool::platform::detail {

struct CvtTiming {
  std::uint32_t clock_hz = 0;
  std::uint32_t h_sync_start = 0, h_sync_end = 0, h_total = 0;
  std::uint32_t v_sync_start = 0, v_sync_end = 0, v_total = 0;  // sync: negative horizontal, positive vertical
  bool operator==(const CvtTiming&) const = default;
};

// The timing of width×height at that refresh; the width keeps its pixels (the formula's cell
// rounding goes into the blanking).
CvtTiming cvt_timing(std::uint32_t width, std::uint32_t height, std::uint32_t refresh);

}  // namespace larkspool::platform::detail
