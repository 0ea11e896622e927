// The portable kernels and the run-time choice among them.
#include "stream-capture/detail/compose_kernels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "stream-capture/stream_colour.h"

namespace larkspool::stream_capture::detail {

namespace {

// Each of 0..15 stands once, so entry / 16 - 0.5 runs from -0.5 to 0.4375 in even steps over any 4
// x 4 tile.
constexpr int dither_matrix[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

using Real = long double;

// Beyond this many levels either way the dither takes every sample but black to 0 or 255 anyway;
// bounded, every add fits 32 bits whatever the amplitude.
constexpr Real dither_reach = 1024;

// The dither at a matrix entry in 8-bit levels. Not a number (an amplitude that is not one, or
// an infinite one at the matrix's middle) takes samples to 0, as the float arithmetic did.
Real dither_levels(const Csc& csc, int entry) {
  // With opts[0] = 1 and opts[1] = 255, entry 12 gives (0.75 - 0.5) * 255 / 255 = a quarter of a
  // level.
  Real d = Real(csc.opts[0]) * (Real(entry) / 16 - 0.5L) * 255 / Real(csc.opts[1]);
  // Tested before the clamp, which would hand a NaN straight through to llround.
  if (std::isnan(d)) return -dither_reach;
  return std::clamp(d, -dither_reach, dither_reach);
}

// The result must fit 32 bits. At shift 17 the dither's bound of 1024 levels takes 2^27, which
// leaves ample room for the offset.
std::int32_t to_fixed(Real v, int shift) { return static_cast<std::int32_t>(std::llround(std::ldexp(v, shift))); }

// A weight of 1.0 at shift 15 would be 32768, one more than 16 bits hold, and becomes 32767.
std::int16_t weight16(Real w, int shift) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(to_fixed(w, shift), -32767, 32767));
}

// Everything the integer kernels add or multiply is rounded here once, in long double, so the
// kernels themselves work without rounding error until the final shift.
void prepare_integer(const Csc& csc, Nv12Integer& n) {
  constexpr int ls = Nv12Integer::luma_shift, cs = Nv12Integer::chroma_shift;
  // Constants are R, G, B; the integer weights B, G, R like the canvas bytes.
  for (int c = 0; c < 3; ++c) n.luma_weight[c] = weight16(csc.y_coef[2 - c], ls);
  const std::array<float, 4>* chroma[2] = {&csc.u_coef, &csc.v_coef};
  // The weights are divided by 4 because they meet the sum of four pixels, not their mean.
  for (int p = 0; p < 2; ++p)
    for (int c = 0; c < 3; ++c) n.chroma_weight[p][c] = weight16(Real((*chroma[p])[2 - c]) / 4, cs);
  // The half turns the floor of the later shift into rounding to nearest: an offset of 16/255
  // becomes 16.5 * 2^15 = 540672, and shifted back gives 16.
  Real luma_offset = 255 * Real(csc.y_coef[3]) + 0.5L;
  n.luma_black = to_fixed(luma_offset, ls);
  Real chroma_offset[2];
  for (int p = 0; p < 2; ++p) {
    chroma_offset[p] = 255 * Real((*chroma[p])[3]) + 0.5L;
    n.chroma_black[p] = to_fixed(chroma_offset[p], cs);
  }
  n.luma_black_differs = n.chroma_black_differs = false;
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col) {
      Real d = dither_levels(csc, dither_matrix[row][col]);
      n.luma_add[row][col] = to_fixed(luma_offset + d, ls);
      // Codes are compared, not adds, since a dither that stays inside black's code makes no
      // difference. With an add of 16.5, dither from -0.5 to 0.4375 still floors to 16, the flag
      // stays false, and a kernel can drop its test for black.
      n.luma_black_differs |= nv12_code(n.luma_add[row][col], ls) != nv12_code(n.luma_black, ls);
      for (int p = 0; p < 2; ++p) {
        n.chroma_add[p][row][col] = to_fixed(chroma_offset[p] + d, cs);
        n.chroma_black_differs |= nv12_code(n.chroma_add[p][row][col], cs) != nv12_code(n.chroma_black[p], cs);
      }
    }
}

}  // namespace

Nv12Constants nv12_constants(const Csc& csc) {
  Nv12Constants k;
  std::copy(csc.y_coef.begin(), csc.y_coef.end(), k.y);
  std::copy(csc.u_coef.begin(), csc.u_coef.end(), k.u);
  std::copy(csc.v_coef.begin(), csc.v_coef.end(), k.v);
  // The same dither as a fraction of full scale, without the factor 255 of dither_levels, since
  // the float paths scale to codes only after adding it.
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col)
      k.dither[row][col] = csc.opts[0] * (static_cast<float>(dither_matrix[row][col]) / 16.0f - 0.5f) / csc.opts[1];
  prepare_integer(csc, k.integer);
  return k;
}

// Bounds the arguments the canvas can make, fits a quartic to each octave by least squares, then
// checks each fit. Every early return leaves pq_poly_usable false, perhaps with some coefficients
// already written, so the flag must be read before pq_poly.
void prepare_pq_poly(P010Constants& k) {
  using Real = long double;
  k.pq_poly_usable = false;
  // The smallest argument above 0 and the largest: every weight of the matrix adds.
  float smallest = 0.0f, largest = 0.0f, least_weight = 1.0f;
  for (const auto& row : k.m2020) {
    float sum = 0.0f;
    for (float w : row) {
      // The lower bound below holds only if no channel subtracts from another. Written this way
      // round, the test turns away a NaN weight too.
      if (!(w > 0.0f)) return;
      least_weight = std::min(least_weight, w);
      sum += w;
    }
    // Entry 255 is taken as the table's largest, so linear8 must not peak at another code.
    largest = std::max(largest, sum * k.linear8[255] * k.nits_scale);
  }
  for (float v : k.linear8)
    if (v > 0.0f && (smallest == 0.0f || v < smallest)) smallest = v;
  // The darkest argument above 0 is one channel at its smallest nonzero value, seen through the
  // least weight.
  smallest = smallest * least_weight * k.nits_scale;
  constexpr int low = P010Constants::pq_low_octave, octaves = P010Constants::pq_octaves;
  // The octaves cover [2^-31, 2). A table of zeros leaves smallest at 0 and fails here, as does a
  // NaN; the 1.001 leaves room for rounding in the kernels' sums.
  if (!(smallest >= std::ldexp(1.0f, low)) || !(largest * 1.001f < std::ldexp(1.0f, low + octaves))) return;
  auto curve = [](Real x) {
    Real y = std::pow(x, Real(pq_m1));
    return std::pow((Real(pq_c1) + Real(pq_c2) * y) / (1.0L + Real(pq_c3) * y), Real(pq_m2));
  };
  constexpr int degree = 4, samples = 1024;
  for (int o = 0; o < octaves; ++o) {
    int e = low + o;  // the octave [2^e, 2^(e+1))
    // Least squares in t = mantissa - 1.5 over the octave.
    Real a[degree + 1][degree + 1] = {}, b[degree + 1] = {}, c[degree + 1] = {};
    for (int i = 0; i < samples; ++i) {
      // Samples sit at the middle of 1024 equal steps of the mantissa, so t lies between -0.5 and
      // 0.5, where its powers stay small.
      Real m = 1.0L + (i + 0.5L) / samples, t = m - 1.5L, f = curve(std::ldexp(m, e)), p[degree + 1];
      p[0] = 1;
      for (int d = 1; d <= degree; ++d) p[d] = p[d - 1] * t;
      for (int r = 0; r <= degree; ++r) {
        b[r] += p[r] * f;
        // Builds the normal equations a * c = b for the five coefficients.
        for (int q = 0; q <= degree; ++q) a[r][q] += p[r] * p[q];
      }
    }
    // Elimination needs no row swaps: the matrix is symmetric and positive definite, as the five
    // powers are independent over 1024 distinct points, so no pivot is 0.
    for (int r = 0; r <= degree; ++r)
      for (int q = r + 1; q <= degree; ++q) {
        Real f = a[q][r] / a[r][r];
        for (int s = 0; s <= degree; ++s) a[q][s] -= f * a[r][s];
        b[q] -= f * b[r];
      }
    // Back substitution goes from the highest power down, as each row needs the coefficients after
    // it.
    for (int r = degree; r >= 0; --r) {
      Real sum = b[r];
      for (int q = r + 1; q <= degree; ++q) sum -= a[r][q] * c[q];
      c[r] = sum / a[r][r];
    }
    // Stored by power, then octave, so that a vector kernel can load one power's coefficients for
    // 16 octaves at once.
    for (int d = 0; d <= degree; ++d) k.pq_poly[d][o] = static_cast<float>(c[d]);
    // Checked as the kernels evaluate it, in single precision.
    for (int i = 0; i <= samples; ++i) {
      // Shifting by 13 spreads the 1024 steps over the 23 mantissa bits: i = 512 gives 1.5, so t =
      // 0.
      float t = std::bit_cast<float>(std::bit_cast<std::uint32_t>(1.0f) | std::uint32_t(i) << 13) - 1.5f;
      // At i = 1024 the shifted bit leaves the mantissa field, so the octave's end is taken as the
      // last float below 2.
      if (i == samples) t = std::nextafter(2.0f, 0.0f) - 1.5f;
      float v = k.pq_poly[degree][o];
      for (int d = degree - 1; d >= 0; --d) v = v * t + k.pq_poly[d][o];
      // The error is measured in 10-bit codes; a single sample more than 0.02 of a code off
      // rejects the whole fit.
      if (std::fabs(Real(v) - curve(std::ldexp(Real(t) + 1.5L, e))) * 1023.0L > 0.02L) return;
    }
  }
  k.pq_poly_usable = true;
}

// Built on first use. The vectors are never changed afterwards, so the pointers in the table stay
// valid.
const PqTable& pq_table() {
  static const std::vector<float> values = [] {
    // One value more than there are entries, so that the last entry also has a next one to rise
    // to.
    std::vector<float> v(PqTable::entries + 1);
    // The index is the float's upper bits: i = 0x7F00 shifted by 15 is 0x3F800000, the bits of
    // 1.0.
    for (std::uint32_t i = 0; i < v.size(); ++i) v[i] = pq_encode(std::bit_cast<float>(i << PqTable::step_shift));
    return v;
  }();
  static const std::vector<float> rises = [] {
    std::vector<float> r(PqTable::entries);
    for (std::uint32_t i = 0; i < r.size(); ++i) r[i] = values[i + 1] - values[i];
    return r;
  }();
  static const PqTable table{values.data(), rises.data()};
  return table;
}

void nv12_pair_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from, std::uint32_t width,
                      std::uint32_t pair, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv,
                      const Nv12Constants& k) {
  const Nv12Integer& n = k.integer;
  // x counts from the start of the row, not from `from`, so the dither pattern runs on unbroken
  // where a vector kernel stopped.
  for (std::uint32_t x = from; x < width; ++x) {
    y0[x] = nv12_luma(row0 + x * 4, n, pair * 2, x);
    y1[x] = nv12_luma(row1 + x * 4, n, pair * 2 + 1, x);
  }
  // Chroma takes whole blocks only: a width of 5 gives five luma codes a row but two U, V pairs.
  for (std::uint32_t i = from / 2; i < width / 2; ++i) {
    const std::uint8_t* a = row0 + i * 8;
    const std::uint8_t* c = row1 + i * 8;
    int sum[3];
    for (int ch = 0; ch < 3; ++ch) sum[ch] = a[ch] + a[4 + ch] + c[ch] + c[4 + ch];
    nv12_chroma(sum[0], sum[1], sum[2], n, pair, i, uv + i * 2);
  }
}

namespace {

// Columns [from, width) of a row pair; pixel(row, x, rgb) reads one linear canvas pixel.
template <class Pixel>
void p010_columns(Pixel pixel, std::uint32_t from, std::uint32_t width, std::uint32_t pair, std::uint16_t* y0,
                  std::uint16_t* y1, std::uint16_t* uv, const P010Constants& k) {
  // Works in whole 2 x 2 blocks, luma included: with an odd width the last column is not written
  // at all, unlike in nv12_pair_scalar.
  const auto& b = k.base;
  const float* d0 = b.dither[(pair * 2) & 3];
  const float* d1 = b.dither[(pair * 2 + 1) & 3];
  const float* dc = b.dither[pair & 3];
  for (std::uint32_t i = from / 2; i < width / 2; ++i) {
    float pq[4][3];  // (2i, top), (2i, bottom), (2i+1, top), (2i+1, bottom)
    for (int dx = 0; dx < 2; ++dx) {
      std::uint32_t x = i * 2 + dx;
      float c[3];
      pixel(0, x, c);
      // Each pixel goes through the curve once, and its encoded values serve both its luma here
      // and the block's chroma below.
      pq2020(c[0], c[1], c[2], k, pq[dx * 2]);
      pixel(1, x, c);
      pq2020(c[0], c[1], c[2], k, pq[dx * 2 + 1]);
      // The PQ curve of 0 is above 0, so an HDR canvas is dithered everywhere.
      y0[x] = p010_code(dot3(pq[dx * 2], b.y) + b.y[3] + d0[x & 3]);
      y1[x] = p010_code(dot3(pq[dx * 2 + 1], b.y) + b.y[3] + d1[x & 3]);
    }
    const float* coef[2] = {b.u, b.v};
    for (int c = 0; c < 2; ++c) {
      // Summed by column, top plus bottom, then left plus right. Float addition is not
      // associative, so another grouping could move a code.
      float left = dot3(pq[0], coef[c]) + dot3(pq[1], coef[c]);
      float right = dot3(pq[2], coef[c]) + dot3(pq[3], coef[c]);
      float mean = (left + right) * 0.25f;
      // Chroma dither goes by row pair and block, not by pixel: block 5 takes matrix column 1.
      uv[i * 2 + c] = p010_code(mean + coef[c][3] + dc[i & 3]);
    }
  }
}

}  // namespace

void p010_pair_scalar(const float* const* row0, const float* const* row1, std::uint32_t from, std::uint32_t width,
                      std::uint32_t pair, std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv,
                      const P010Constants& k) {
  // The planes already hold linear light in the order R, G, B.
  auto pixel = [&](int row, std::uint32_t x, float c[3]) {
    const float* const* planes = row == 0 ? row0 : row1;
    for (int i = 0; i < 3; ++i) c[i] = planes[i][x];
  };
  p010_columns(pixel, from, width, pair, y0, y1, uv, k);
}

void p010_bgra_pair_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from, std::uint32_t width,
                           std::uint32_t pair, std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv,
                           const P010Constants& k) {
  auto pixel = [&](int row, std::uint32_t x, float c[3]) {
    const std::uint8_t* p = (row == 0 ? row0 : row1) + x * 4;
    // Byte 2 is red: the canvas order is turned round here to the R, G, B that pq2020 expects.
    c[0] = k.linear8[p[2]];
    c[1] = k.linear8[p[1]];
    c[2] = k.linear8[p[0]];
  };
  p010_columns(pixel, from, width, pair, y0, y1, uv, k);
}

namespace {

// The scalar kernels from column 0, in the signature ComposeKernels asks for, which has no `from`.
void nv12_pair_generic(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
                       std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k) {
  nv12_pair_scalar(row0, row1, 0, width, pair, y0, y1, uv, k);
}

void p010_pair_generic(const float* const* row0, const float* const* row1, std::uint32_t width, std::uint32_t pair,
                       std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv, const P010Constants& k) {
  p010_pair_scalar(row0, row1, 0, width, pair, y0, y1, uv, k);
}

void p010_bgra_pair_generic(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
                            std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv, const P010Constants& k) {
  p010_bgra_pair_scalar(row0, row1, 0, width, pair, y0, y1, uv, k);
}

}  // namespace

const ComposeKernels& generic_compose_kernels() {
  static const ComposeKernels kernels{"generic", nv12_pair_generic, p010_pair_generic, p010_bgra_pair_generic,
                                      &generic_scale_kernels()};
  return kernels;
}

// The first set the processor supports wins, so the order is the preference: one with both AVX-512
// and AVX-VNNI takes the AVX-512 kernels. The generic set needs no check, so there is always a
// result.
const ComposeKernels& best_compose_kernels() {
  if (const auto* k = avx512_vnni_compose_kernels()) return *k;
  if (const auto* k = avx512_compose_kernels()) return *k;
  if (const auto* k = avx_vnni_compose_kernels()) return *k;
  if (const auto* k = avx2_compose_kernels()) return *k;
  if (const auto* k = sse41_compose_kernels()) return *k;
  return generic_compose_kernels();
}

}  // namespace larkspool::stream_capture::detail
