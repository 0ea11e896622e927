// The sweeps: each call of the kernel under test checked against the scalar functions, sample by
// sample.
#include "nv12_sweep.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace larkspool::stream_capture::testing {

SweepResult sweep_luma(const detail::ComposeKernels& kernels, const detail::Nv12Constants& k) {
  constexpr std::uint32_t width = 4096;  // 4096 rows of 4096 colours: all of them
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
        for (std::uint32_t x = 0; x < width; ++x)
          expected[x] = detail::nv12_luma(px + x * 4, k.integer, pair * 2 + r, x);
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

SweepResult sweep_chroma(const detail::ComposeKernels& kernels, const detail::Nv12Constants& k, std::uint32_t position,
                         bool rotate) {
  constexpr std::uint32_t sums = 1021, blocks = 1024, lead = 3;  // blocks of a call; spare blocks in front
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
  for (int r = 0; r <= 1020; ++r) {
    for (int g = 0; g <= 1020; ++g) {
      std::uint32_t at = rotate ? (position + std::uint32_t(r * 1021 + g)) & 15 : position;
      std::uint32_t pair = at / 4, shift = at % 4;
      for (int row = 0; row < 2; ++row) {
        std::uint64_t left = std::uint64_t(part(g, row * 2)) << 8 | std::uint64_t(part(r, row * 2)) << 16;
        std::uint64_t right = std::uint64_t(part(g, row * 2 + 1)) << 8 | std::uint64_t(part(r, row * 2 + 1)) << 16;
        std::uint64_t colour = left | right << 32;
        for (std::uint32_t b = 0; b < length; ++b) rows[row][b] = blue[row][b] | colour;
      }
      const auto* top = reinterpret_cast<const std::uint8_t*>(rows[0].data() + lead - shift);
      const auto* bottom = reinterpret_cast<const std::uint8_t*>(rows[1].data() + lead - shift);
      kernels.nv12_pair(top, bottom, blocks * 2, pair, luma.data(), luma.data() + blocks * 2, chroma.data(), k);
      for (std::uint32_t b = 0; b < sums; ++b)
        detail::nv12_chroma(int(b), g, r, k.integer, pair, b + shift, expected.data() + b * 2);
      const std::uint8_t* got = chroma.data() + shift * 2;
      result.samples += sums;
      if (std::memcmp(got, expected.data(), sums * 2) == 0) continue;
      for (std::uint32_t b = 0; b < sums; ++b) {
        if (got[b * 2] == expected[b * 2] && got[b * 2 + 1] == expected[b * 2 + 1]) continue;
        if (result.mismatches++ == 0)
          result.first = fmt::format("sums B {} G {} R {} at row pair {} block {}: U {} V {} for {} {}", b, g, r, pair,
                                     b + shift, got[b * 2], got[b * 2 + 1], expected[b * 2], expected[b * 2 + 1]);
      }
    }
  }
  return result;
}

}  // namespace larkspool::stream_capture::testing
