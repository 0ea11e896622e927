// The CVT formula with standard blanking, non-interlaced, no margins.
#include "platform/display/detail/cvt_timing.h"

#include <algorithm>
#include <cmath>

namespace larkspool::platform::detail {

namespace {

// Horizontal sizes are whole cells, so widths that aren't a multiple of 8 are rounded up: 1366
// becomes 1368.
constexpr double cell = 8;                     // character cell, pixels
constexpr double min_v_porch = 3;              // lines
constexpr double min_v_back_porch = 6;         // lines
constexpr double min_vsync_bp_us = 550;        // vertical sync and back porch, microseconds
constexpr double h_sync_share = 0.08;          // of the line
constexpr double c_prime = 30, m_prime = 300;  // the blanking formula's gradient and offset
constexpr double clock_step_mhz = 0.25;

// Vertical sync lines tell a monitor the aspect ratio; 10 for any other.
double v_sync_lines(std::uint32_t width, std::uint32_t height) {
  // The remainder test keeps the integer division exact. 1920×1080 fails 4:3 (1440) and matches
  // 16:9, giving 5 lines.
  if (height % 3 == 0 && height * 4 / 3 == width) return 4;
  if (height % 9 == 0 && height * 16 / 9 == width) return 5;
  if (height % 10 == 0 && height * 16 / 10 == width) return 6;
  if (height % 4 == 0 && height * 5 / 4 == width) return 7;
  if (height % 9 == 0 && height * 15 / 9 == width) return 7;
  return 10;
}

}  // namespace

// At 1920×1080 and 60 Hz the line period is about 14.88 µs, vertical sync and back porch take 37
// lines, and the totals are 2576 by 1120 with a 173 MHz clock.
CvtTiming cvt_timing(std::uint32_t width, std::uint32_t height, std::uint32_t refresh) {
  double rate = refresh == 0 ? 60.0 : double(refresh);
  double h_pixels = std::ceil(double(width) / cell) * cell;
  double lines = double(height);
  double v_sync = v_sync_lines(static_cast<std::uint32_t>(h_pixels), height);
  // Estimates the line time: the frame less the minimum sync and back porch time, shared among the
  // visible and front porch lines.
  double h_period_us = (1e6 / rate - min_vsync_bp_us) / (lines + min_v_porch);
  double v_sync_bp = std::floor(min_vsync_bp_us / h_period_us) + 1;
  v_sync_bp = std::max(v_sync_bp, v_sync + min_v_back_porch);
  double v_total = lines + v_sync_bp + min_v_porch;
  // Blanking never falls below 20% of the line; the example gets about 25.5%.
  double duty = std::max(20.0, c_prime - m_prime * h_period_us / 1000.0);
  double h_blank = std::floor(h_pixels * duty / (100.0 - duty) / (2 * cell)) * 2 * cell;
  double h_total = h_pixels + h_blank;
  // Rounding down to a clock step puts the real refresh slightly under the one asked: 59.96 Hz in
  // the example.
  double clock_mhz = clock_step_mhz * std::floor(h_total / h_period_us / clock_step_mhz);
  double h_sync = std::floor(h_sync_share * h_total / cell) * cell;
  // Sync ends at the middle of the blanking: 2576 − 656 / 2 = 2248, and starts 200 pixels earlier.
  double h_sync_end = h_total - h_blank / 2;

  CvtTiming t;
  t.clock_hz = static_cast<std::uint32_t>(std::lround(clock_mhz * 1e6));
  t.h_total = static_cast<std::uint32_t>(h_total);
  t.h_sync_end = static_cast<std::uint32_t>(h_sync_end);
  t.h_sync_start = static_cast<std::uint32_t>(h_sync_end - h_sync);
  t.v_sync_start = height + static_cast<std::uint32_t>(min_v_porch);
  t.v_sync_end = t.v_sync_start + static_cast<std::uint32_t>(v_sync);
  t.v_total = static_cast<std::uint32_t>(v_total);
  return t;
}

}  // namespace larkspool::platform::detail
