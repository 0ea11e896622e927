// The integer constants and their margins. Long double holds every product of two floats and a
// byte exactly, so the exact values the float arithmetic approximates are known here.
#include "stream-capture/detail/nv12_fixed.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "stream-capture/detail/compose_kernels.h"

namespace larkspool::stream_capture::detail {

namespace {

using Real = long double;

constexpr Real unit = 1.0L / 16777216.0L;  // half an ulp of 1.0f: the relative error of one float operation
constexpr std::int64_t int32_low = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_high = std::numeric_limits<std::int32_t>::max();

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

bool fits32(std::int64_t v) { return v >= int32_low && v <= int32_high; }
// Values the kernels read as unsigned 32-bit numbers.
bool fits_unsigned(std::int64_t v) { return v >= 0 && v <= std::int64_t(0xFFFFFFFF); }

struct Interval {
  Real low = 0, high = 0;
  Interval operator+(Interval o) const { return {low + o.low, high + o.high}; }
  Real magnitude() const { return std::max(std::fabs(low), std::fabs(high)); }
};

// How far the float result (code units) can be from the exact value of its operations, for
// channels in [0, top] read with one rounding each: the weighted R and G, their sum, plus B,
// plus the offset, plus the dither, times 255; each rounding at most half an ulp of its result.
Real float_error(const float weight[3], Real top, Real offset, Real dither_low, Real dither_high) {
  Interval p[3];
  Real products = 0;
  for (int c = 0; c < 3; ++c) {
    Real w = Real(weight[c]) * top;
    p[c] = {std::min<Real>(0, w), std::max<Real>(0, w)};
    products += 2.0L * unit * (1.0L + unit) * std::fabs(w);
  }
  Interval rg = p[0] + p[1], dot = rg + p[2], offset_sum = dot + Interval{offset, offset};
  Interval dithered = offset_sum + Interval{std::min<Real>(0, dither_low), std::max<Real>(0, dither_high)};
  Real sums = rg.magnitude() + dot.magnitude() + offset_sum.magnitude() + dithered.magnitude();
  return 255.0L * (products + unit * (sums + dithered.magnitude())) * 1.01L;
}

// Integer weights for three scaled exact weights. The channels only ever add (0 and up), so the
// worst error of a dot product is the larger of the over- and the under-rounded weights' sums:
// of the eight ways to round, the one with the smallest such worst. Returns it (per unit of channel).
Real round_weights(const Real (&scaled)[3], std::int64_t (&out)[3]) {
  Real best = std::numeric_limits<Real>::infinity();
  for (int way = 0; way < 8; ++way) {
    std::int64_t w[3];
    Real over = 0, under = 0;
    for (int c = 0; c < 3; ++c) {
      w[c] = static_cast<std::int64_t>(std::floor(scaled[c])) + ((way >> c) & 1);
      Real e = Real(w[c]) - scaled[c];
      (e > 0 ? over : under) += std::fabs(e);
    }
    if (std::max(over, under) < best) {
      best = std::max(over, under);
      std::copy(w, w + 3, out);
    }
  }
  return best;
}

Real dither_low(const Nv12Constants& k) {
  Real d = 0;
  for (const auto& row : k.dither)
    for (float v : row) d = std::min<Real>(d, v);
  return d;
}

Real dither_high(const Nv12Constants& k) {
  Real d = 0;
  for (const auto& row : k.dither)
    for (float v : row) d = std::max<Real>(d, v);
  return d;
}

// The smallest power of two at least `need`, or 0 when the window it gives would be wide.
std::int64_t margin_for(Real need, int shift) {
  if (!(need < std::ldexp(1.0L, shift - 7))) return 0;
  std::int64_t m = 1;
  while (Real(m) < need) m *= 2;
  return m * 2 <= (std::int64_t(1) << shift) / 64 ? m : 0;
}

std::uint32_t window_for(std::int64_t margin, int shift) {
  return static_cast<std::uint32_t>(((std::int64_t(1) << shift) - 1) & ~(margin * 2 - 1));
}

// The exact value's offset part, times 2^shift, plus rounding half and margin.
bool offset_units(Real offset, Real dither, int shift, std::int64_t margin, std::int64_t& out) {
  Real v = std::ldexp(255.0L * (offset + dither), shift);
  if (!std::isfinite(v) || std::fabs(v) > Real(0xFFFFFFFF)) return false;
  out = std::llround(v) + (std::int64_t(1) << (shift - 1)) + margin;
  return true;
}

bool prepare_luma(Nv12Constants& k, int shift) {
  auto& f = k.fixed;
  f.luma_shift = shift;
  const Real scale = std::ldexp(1.0L, shift);
  // Pixel byte order B, G, R; the weights are for R, G, B.
  const Real exact[3] = {255.0L * Real(inv255) * k.y[2], 255.0L * Real(inv255) * k.y[1],
                         255.0L * Real(inv255) * k.y[0]};
  Real scaled[3];
  for (int c = 0; c < 3; ++c) {
    scaled[c] = exact[c] * scale;
    if (!std::isfinite(scaled[c]) || std::fabs(scaled[c]) > Real(int32_high)) return false;
  }
  std::int64_t weight[3];
  Real quantisation = 255.0L * round_weights(scaled, weight) + 1.0L;  // and the offset's rounding, with room
  std::uint8_t digits[3][4] = {};
  std::int64_t first_low = 0, first_high = 0;
  for (int c = 0; c < 3; ++c) {
    std::int64_t high = floor_div(weight[c] + 32768, 65536);
    std::int64_t rest = weight[c] - high * 65536;
    std::int64_t middle = floor_div(rest + 128, 256);
    std::int64_t low = rest - middle * 256;
    if (high < -128 || high > 127) return false;
    digits[0][c] = static_cast<std::uint8_t>(high);
    digits[1][c] = static_cast<std::uint8_t>(middle);
    digits[2][c] = static_cast<std::uint8_t>(low);
    (high < 0 ? first_low : first_high) += high * 255;
  }
  for (int d = 0; d < 3; ++d) std::memcpy(&f.luma_digits[d], digits[d], 4);
  const Real top = 255.0L * Real(inv255) * (1.0L + unit);  // a byte times the float 1/255, rounded
  Real error = float_error(k.y, top, k.y[3], dither_low(k), dither_high(k)) * scale;
  std::int64_t margin = margin_for(quantisation + error, shift);
  if (margin == 0) return false;
  f.luma_window = window_for(margin, shift);

  std::int64_t black;
  if (!offset_units(k.y[3], 0.0L, shift, margin, black) || !fits_unsigned(black) || black > int32_high) return false;
  // The first digit's sum goes through 16-bit words on its way to the second.
  std::int64_t start = floor_div(black, 65536);
  if (start + first_low < -32768 || start + first_high > 32767) return false;
  f.luma_start = static_cast<std::int32_t>(start);
  std::int64_t dot_low = 0, dot_high = 0, least = std::numeric_limits<std::int64_t>::max();
  for (auto w : weight) {
    (w < 0 ? dot_low : dot_high) += w * 255;
    least = std::min(least, w);
  }
  if (least <= 0) return false;  // the floor and ceiling below rest on every weight adding

  const std::int64_t window = f.luma_window;
  auto near = [&](std::int64_t t) { return (t & window) == 0; };
  auto code = [&](std::int64_t t) { return t >> shift; };
  auto clear_low = [&](std::int64_t c) { return (c << shift) + 2 * margin; };  // a code's first value clear of the window
  const std::uint8_t black_pixel[4] = {0, 0, 0, 0}, white_pixel[4] = {255, 255, 255, 0};
  const std::int64_t black_code = nv12_luma(black_pixel, k, 0.0f);
  if (near(black) || code(black) != black_code) return false;
  for (int row = 0; row < 4; ++row) {
    f.luma_clamp[row] = false;
    for (int col = 0; col < 4; ++col) {
      std::int64_t v;
      if (!offset_units(k.y[3], k.dither[row][col], shift, margin, v)) return false;
      std::int64_t add = v - start * 65536;
      if (!fits32(add) || !fits_unsigned(v + dot_low) || v + dot_high > int32_high) return false;
      f.luma_add[row][col] = static_cast<std::int32_t>(add);

      // Exact black takes the dither here but not in the float arithmetic. Where that changes its
      // code or puts it next to a boundary, a floor at its undithered value lifts it back, if no
      // other colour (at least the smallest weight higher) is lifted out of its own code.
      std::int64_t floor = std::numeric_limits<std::int32_t>::min();
      if (near(v) || code(v) != black_code) {
        std::int64_t lifted = std::max(v, black);
        bool lifts_only_black = v + least >= clear_low(black_code);
        if (lifts_only_black && !near(lifted) && code(lifted) == black_code)
          floor = black;
        else if (!near(v))
          return false;  // black would keep a wrong code unnoticed
      }
      // White next to a boundary the float arithmetic rounds down from: a ceiling at the top of
      // that code keeps it off the window, if every other colour stays under the ceiling.
      std::int64_t ceiling = std::numeric_limits<std::int32_t>::max();
      std::int64_t white = v + 255 * (weight[0] + weight[1] + weight[2]);
      std::int64_t white_code = nv12_luma(white_pixel, k, k.dither[row][col]);
      if (near(white) && code(white) == white_code + 1) {
        std::int64_t top = ((white_code + 1) << shift) - 1;
        if (white - least <= top) ceiling = top;
      }
      f.luma_floor[row][col] = static_cast<std::int32_t>(floor);
      f.luma_ceiling[row][col] = static_cast<std::int32_t>(ceiling);
      f.luma_clamp[row] = f.luma_clamp[row] || floor != std::numeric_limits<std::int32_t>::min() ||
                          ceiling != std::numeric_limits<std::int32_t>::max();
    }
  }
  return true;
}

bool prepare_chroma(Nv12Constants& k, int shift) {
  auto& f = k.fixed;
  f.chroma_shift = shift;
  const std::uint8_t black_pixel[4] = {0, 0, 0, 0};
  std::uint8_t black_code[2];
  nv12_chroma(black_pixel, black_pixel, black_pixel, black_pixel, k, 0.0f, black_code);
  const Real scale = std::ldexp(1.0L, shift);
  const Real quarter = Real(0.25f * inv255);
  const float* coef[2] = {k.u, k.v};
  // Per plane, the weights of the sums of B, G, R.
  std::int64_t weight[2][3];
  const Real top = 1020.0L * quarter * (1.0L + unit);  // a block sum times the float 1/1020, rounded
  Real need = 0;
  for (int p = 0; p < 2; ++p) {
    Real scaled[3];
    for (int c = 0; c < 3; ++c) {
      scaled[c] = 255.0L * quarter * coef[p][2 - c] * scale;
      if (!std::isfinite(scaled[c]) || std::fabs(scaled[c]) > Real(int32_high)) return false;
    }
    Real q = 1020.0L * round_weights(scaled, weight[p]) + 1.0L;  // and the offset's rounding, with room
    std::int64_t low = 0, high = 0;
    for (auto w : weight[p]) (w < 0 ? low : high) += w * 1020;
    if (!fits32(low) || !fits32(high)) return false;
    need = std::max(need, q + float_error(coef[p], top, coef[p][3], dither_low(k), dither_high(k)) * scale);
  }
  std::int64_t margin = margin_for(need, shift);
  if (margin == 0) return false;
  f.chroma_window = window_for(margin, shift);

  // Words of the two patterns: (B, G) -> U and (R, 0) -> V; swapped, (R, 0) -> U and (B, G) -> V.
  auto split = [](std::int64_t w, std::int64_t& high, std::int64_t& low) {
    high = floor_div(w + 32768, 65536);
    low = w - high * 65536;
    return high >= -32768 && high <= 32767;
  };
  const int a_source[4][2] = {{0, 0}, {0, 1}, {1, 2}, {-1, 0}};  // (plane, channel B=0 G=1 R=2)
  const int b_source[4][2] = {{0, 2}, {-1, 0}, {1, 0}, {1, 1}};
  auto pack = [&](const int (*source)[2], bool high_part, std::uint64_t& out) {
    std::uint16_t words[4] = {};
    for (int i = 0; i < 4; ++i) {
      if (source[i][0] < 0) continue;
      std::int64_t high, low;
      if (!split(weight[source[i][0]][source[i][1]], high, low)) return false;
      words[i] = static_cast<std::uint16_t>(high_part ? high : low);
    }
    std::memcpy(&out, words, 8);
    return true;
  };
  if (!pack(a_source, true, f.chroma_high_a) || !pack(b_source, true, f.chroma_high_b) ||
      !pack(a_source, false, f.chroma_low_a) || !pack(b_source, false, f.chroma_low_b))
    return false;

  for (int p = 0; p < 2; ++p) {
    std::int64_t dot_low = 0, dot_high = 0;
    for (auto w : weight[p]) (w < 0 ? dot_low : dot_high) += w * 1020;
    for (int row = 0; row < 4; ++row)
      for (int col = 0; col < 4; ++col) {
        std::int64_t v;
        if (!offset_units(coef[p][3], k.dither[row][col], shift, margin, v) || !fits_unsigned(v + dot_low) ||
            !fits_unsigned(v + dot_high))
          return false;
        f.chroma_add[row][col][p] = static_cast<std::int32_t>(v);
        // A black block takes the dither here but not in the float arithmetic: it must round to
        // the undithered code or fall in the window.
        bool near = (static_cast<std::uint32_t>(v) & f.chroma_window) == 0;
        if (!near && std::clamp<std::int64_t>(v >> shift, 0, 255) != black_code[p]) return false;
      }
  }
  return true;
}

}  // namespace

void prepare_nv12_fixed(Nv12Constants& k) {
  k.fixed = Nv12Fixed{};
  // The finer scale where it fits: half the window, half the samples redone.
  k.fixed.usable = (prepare_luma(k, 23) || prepare_luma(k, 22)) && (prepare_chroma(k, 24) || prepare_chroma(k, 23));
}

}  // namespace larkspool::stream_capture::detail
