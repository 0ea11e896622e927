// The sweeps. Built with contraction off (no fused multiply-add may merge the reference's
// operations) and for AVX-512, so the reference loops run sixteen samples at a time; they are
// only called where the kernels under test run, which needs AVX-512 anyway.
#include "nv12_sweep.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace larkspool::stream_capture::testing {

namespace {

// Nearest integer, halves to even, for |x| < 2^22: the sum's last place is a unit.
inline float nearest(float x) { return (x + 12582912.0f) - 12582912.0f; }

inline std::uint8_t code8(float v) {
  float code = nearest(v * 255.0f);
  return static_cast<std::uint8_t>(code < 0.0f ? 0.0f : code > 255.0f ? 255.0f : code);
}

}  // namespace

FloatArithmetic::FloatArithmetic(const detail::Nv12Constants& k) {
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) luma_[c][v] = (static_cast<float>(v) * inv255) * k.y[c];
  constexpr float quarter = 0.25f * inv255;
  const float* coef[2] = {k.u, k.v};
  for (int p = 0; p < 2; ++p)
    for (int c = 0; c < 3; ++c)
      for (int s = 0; s <= 1020; ++s) chroma_[p][c][s] = (static_cast<float>(s) * quarter) * coef[p][c];
  luma_offset_ = k.y[3];
  chroma_offset_[0] = k.u[3];
  chroma_offset_[1] = k.v[3];
}

std::uint8_t FloatArithmetic::luma(int b, int g, int r, float dither) const {
  float v = (luma_[0][r] + luma_[1][g]) + luma_[2][b];
  v = v + luma_offset_;
  if ((b | g | r) != 0) v = v + dither;
  return code8(v);
}

void FloatArithmetic::chroma(int sum_b, int sum_g, int sum_r, float dither, std::uint8_t uv[2]) const {
  float d = (sum_b | sum_g | sum_r) != 0 ? dither : 0.0f;
  for (int p = 0; p < 2; ++p) {
    float v = (chroma_[p][0][sum_r] + chroma_[p][1][sum_g]) + chroma_[p][2][sum_b];
    v = v + chroma_offset_[p];
    uv[p] = code8(v + d);
  }
}

SweepResult sweep_luma(const detail::ComposeKernels& kernels, const detail::Nv12Constants& k) {
  constexpr std::uint32_t width = 4096;  // 4096 rows of 4096 colours: all of them
  const FloatArithmetic arithmetic(k);
  SweepResult result;
  std::vector<std::uint32_t> rows(width * 2);
  std::vector<std::uint8_t> luma(width * 2), chroma(width), expected(width);
  // Each pass moves every colour by a row and a column shift: 16 passes, 16 dither positions.
  for (std::uint32_t pass = 0; pass < 16; ++pass) {
    std::uint32_t row_shift = pass >> 2, column_shift = pass & 3;
    for (std::uint32_t pair = 0; pair < width / 2; ++pair) {
      for (std::uint32_t r = 0; r < 2; ++r) {
        std::uint32_t y = ((pair * 2 + r + row_shift) & (width - 1));
        std::uint32_t* px = rows.data() + r * width;
        for (std::uint32_t x = 0; x < width; ++x)  // B, G, R from the colour's bits; alpha is never read
          px[x] = (y << 12 | ((x + column_shift) & (width - 1))) | (x * 37 + y) << 24;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(rows.data());
      kernels.nv12_pair(bytes, bytes + width * 4, width, pair, luma.data(), luma.data() + width, chroma.data(), k);
      for (std::uint32_t r = 0; r < 2; ++r) {
        const std::uint8_t* px = bytes + r * width * 4;
        const float* dither = k.dither[(pair * 2 + r) & 3];
        for (std::uint32_t x = 0; x < width; ++x)
          expected[x] = arithmetic.luma(px[x * 4], px[x * 4 + 1], px[x * 4 + 2], dither[x & 3]);
        const std::uint8_t* got = luma.data() + r * width;
        result.samples += width;
        if (std::memcmp(got, expected.data(), width) == 0) continue;
        for (std::uint32_t x = 0; x < width; ++x) {
          if (got[x] == expected[x]) continue;
          if (result.mismatches++ == 0)
            result.first = fmt::format("B {} G {} R {} at row {} column {}: {} for {}", px[x * 4], px[x * 4 + 1],
                                       px[x * 4 + 2], pair * 2 + r, x, got[x], expected[x]);
        }
      }
    }
  }
  return result;
}

SweepResult sweep_chroma(const detail::ComposeKernels& kernels, const detail::Nv12Constants& k, std::uint32_t pair,
                         std::uint32_t shift) {
  constexpr std::uint32_t sums = 1021, blocks = 1024, lead = 3;  // blocks of a call; spare blocks in front
  const FloatArithmetic arithmetic(k);
  SweepResult result;
  // A block's sum s spread over its four pixels: top left, top right, bottom left, bottom right.
  auto part = [](int s, int i) { return static_cast<std::uint8_t>(std::clamp(s - 255 * i, 0, 255)); };
  // Rows of blocks, 8 bytes each: the B bytes of every sum, then G and R laid over them.
  constexpr std::uint32_t length = lead + blocks + 1;
  std::vector<std::uint64_t> blue[2], rows[2];
  for (int row = 0; row < 2; ++row) {
    blue[row].assign(length, 0);
    rows[row].assign(length, 0);
    for (std::uint32_t b = 0; b < sums; ++b)
      blue[row][lead + b] = part(int(b), row * 2) | std::uint64_t(part(int(b), row * 2 + 1)) << 32;
  }
  std::vector<std::uint8_t> luma(blocks * 4), chroma(blocks * 2), expected(sums * 2);
  std::vector<float> dither(sums), u(sums), v(sums);
  for (std::uint32_t b = 0; b < sums; ++b) dither[b] = k.dither[pair & 3][(b + shift) & 3];
  const auto* top = reinterpret_cast<const std::uint8_t*>(rows[0].data() + lead - shift);
  const auto* bottom = reinterpret_cast<const std::uint8_t*>(rows[1].data() + lead - shift);
  for (int r = 0; r <= 1020; ++r) {
    for (int g = 0; g <= 1020; ++g) {
      for (int row = 0; row < 2; ++row) {
        std::uint64_t left = std::uint64_t(part(g, row * 2)) << 8 | std::uint64_t(part(r, row * 2)) << 16;
        std::uint64_t right = std::uint64_t(part(g, row * 2 + 1)) << 8 | std::uint64_t(part(r, row * 2 + 1)) << 16;
        std::uint64_t colour = left | right << 32;
        for (std::uint32_t b = 0; b < length; ++b) rows[row][b] = blue[row][b] | colour;
      }
      kernels.nv12_pair(top, bottom, blocks * 2, pair, luma.data(), luma.data() + blocks * 2, chroma.data(), k);
      // Sums of B from 0 up: U and V before the dither, then with it.
      for (int p = 0; p < 2; ++p) {
        float rg = arithmetic.chroma_term(p, 0, r) + arithmetic.chroma_term(p, 1, g);
        float offset = arithmetic.chroma_offset(p);
        float* out = p == 0 ? u.data() : v.data();
        for (std::uint32_t b = 0; b < sums; ++b) out[b] = (rg + arithmetic.chroma_term(p, 2, int(b))) + offset;
      }
      for (std::uint32_t b = 0; b < sums; ++b) {
        expected[b * 2] = code8(u[b] + dither[b]);
        expected[b * 2 + 1] = code8(v[b] + dither[b]);
      }
      if ((r | g) == 0) {  // exact black is undithered
        expected[0] = code8(u[0] + 0.0f);
        expected[1] = code8(v[0] + 0.0f);
      }
      const std::uint8_t* got = chroma.data() + shift * 2;
      result.samples += sums;
      if (std::memcmp(got, expected.data(), sums * 2) == 0) continue;
      for (std::uint32_t b = 0; b < sums; ++b) {
        if (got[b * 2] == expected[b * 2] && got[b * 2 + 1] == expected[b * 2 + 1]) continue;
        if (result.mismatches++ == 0)
          result.first = fmt::format("sums B {} G {} R {} at block {}: U {} V {} for {} {}", b, g, r, b + shift,
                                     got[b * 2], got[b * 2 + 1], expected[b * 2], expected[b * 2 + 1]);
      }
    }
  }
  return result;
}

}  // namespace larkspool::stream_capture::testing
