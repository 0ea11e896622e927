// Whole-domain sweeps of an NV12 kernel against the single-precision arithmetic: every 8-bit
// colour's luma and every 2 x 2 block's chroma (its channel sums, 0..1020 each, are all that reach
// the arithmetic) at every dither position. The arithmetic runs from per-channel tables of the
// scalar functions' own products, in their order of operations (checked against them).
#pragma once

#include <cstdint>
#include <string>

#include "stream-capture/detail/compose_kernels.h"

namespace larkspool::stream_capture::testing {

class FloatArithmetic {
 public:
  explicit FloatArithmetic(const detail::Nv12Constants& k);

  std::uint8_t luma(int b, int g, int r, float dither) const;
  // U and V of a block with these channel sums; exact black skips the dither.
  void chroma(int sum_b, int sum_g, int sum_r, float dither, std::uint8_t uv[2]) const;

  // The weighted channel before the sums: luma by 8-bit code, U and V by block sum.
  float luma_term(int channel, int code) const { return luma_[channel][code]; }
  float chroma_term(int plane, int channel, int sum) const { return chroma_[plane][channel][sum]; }
  float luma_offset() const { return luma_offset_; }
  float chroma_offset(int plane) const { return chroma_offset_[plane]; }

 private:
  float luma_[3][256];         // channel R, G, B
  float chroma_[2][3][1021];   // plane U, V; channel R, G, B
  float luma_offset_, chroma_offset_[2];
};

struct [[nodiscard]] SweepResult {
  std::uint64_t samples = 0, mismatches = 0;
  std::string first;  // the first mismatch, described
};

// All 2^24 colours at all 16 dither positions (alpha bytes set to noise), through kernels.nv12_pair.
SweepResult sweep_luma(const detail::ComposeKernels& kernels, const detail::Nv12Constants& k);

// All 1021^3 block sums on row pairs whose index is `pair` mod 4, each block shifted by `shift`
// blocks, so the four shifts give every sum every block position mod 4.
SweepResult sweep_chroma(const detail::ComposeKernels& kernels, const detail::Nv12Constants& k, std::uint32_t pair,
                         std::uint32_t shift);

}  // namespace larkspool::stream_capture::testing
