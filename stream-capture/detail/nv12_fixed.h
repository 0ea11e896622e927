// Integer constants that let a kernel reach the single-precision NV12 codes of an 8-bit canvas
// without the float arithmetic. Every sample becomes an exact integer dot product, the true value
// times 2^shift plus a rounding half and a margin; wherever the float arithmetic's rounding error
// and the coefficients' quantisation together could move the value across a rounding boundary,
// the sample lands in a narrow window next to it and the kernel recomputes it with the float
// arithmetic. Elsewhere both round the same way, so the codes are the same code for code.
// Exact black skips the dither in the float arithmetic: luma keeps it by a floor at black's own
// value; a black block's chroma lands in the window where the dither would tie and is redone.
// The redone samples are few on photographs and noise; on flat grey they are every block at one
// of the 16 dither positions (its exact value is a tie there), redone sixteen lanes at a time.
#pragma once

#include <cstdint>

namespace larkspool::stream_capture::detail {

struct Nv12Constants;

struct Nv12Fixed {
  bool usable = false;  // false: the constants did not fit, use the float kernels

  // Luma value = (code + 0.5) * 2^luma_shift + margin. The weights of B, G, R (0 for the fourth byte)
  // as three signed base-256 digits, most significant first, each packed as a pixel's bytes:
  // value = ((start + px.d0) * 256 + add / 256 + px.d1) * 256 + add % 256 + px.d2; on the rows
  // marked `clamp`, then kept between `floor` and `ceiling`: exact black and white at the dither
  // positions where their dithered values would tie.
  int luma_shift = 23;  // 23, or 22 where the first digit's sums would not fit 16 bits
  std::uint32_t luma_digits[3] = {};
  std::int32_t luma_start = 0;
  std::int32_t luma_add[4][4] = {};  // offset, half, margin and dither less start * 2^16; by row, column mod 4
  bool luma_clamp[4] = {};            // by row mod 4
  std::int32_t luma_floor[4][4] = {};   // by row and column mod 4
  std::int32_t luma_ceiling[4][4] = {};
  std::uint32_t luma_window = 0;     // value & window == 0: too close to a rounding boundary

  // Chroma value = (code + 0.5) * 2^chroma_shift + margin, unsigned, from the block sums (words B, G, R, 0): U in the
  // low and V in the high half of each 64-bit lane. Weights split as high * 2^16 + low; `*_a`
  // apply to (B, G, R, 0) and `*_b` to the halves swapped, (R, 0, B, G).
  int chroma_shift = 24;  // 24, or 23 where full range would pass 2^32
  std::uint64_t chroma_high_a = 0, chroma_high_b = 0, chroma_low_a = 0, chroma_low_b = 0;
  std::int32_t chroma_add[4][4][2] = {};  // U, V: offset, half, margin, dither; by row pair, block mod 4
  std::uint32_t chroma_window = 0;
};

// Fills k.fixed from k's float constants; leaves it unusable when they fall outside what the
// integer arithmetic can hold or the margin would be too wide.
void prepare_nv12_fixed(Nv12Constants& k);

}  // namespace larkspool::stream_capture::detail
