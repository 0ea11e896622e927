// Scaling 8-bit B, G, R, A pictures in integers, one axis after the other: an output row is first
// made from its source rows (the vertical taps) as a "wide" row of twice the code per channel, 16
// bits each, then each output pixel from consecutive pixels of that row (the horizontal taps).
// Shrinking, an output pixel takes every source pixel its area covers, by the share it covers;
// enlarging, the two nearest pixels, by distance (bilinear). Every kernel computes exactly:
//   wide = (sum of wv * p + 64) >> 7        wv in 256ths, summing to 256
//   out  = (sum of wh * wide + 128) >> 8    wh in 128ths, summing to 128
// Enlarging rows, the columns go first (each source row is then scaled across once for the two
// output rows it reaches), with the weights' steps the other way round:
//   wide = (sum of wh * p + 64) >> 7        wh in 256ths, summing to 256
//   out  = (sum of wv * wide + 128) >> 8    wv in 128ths, summing to 128
// No sum leaves 16 bits. Halving both axes is the box of four, (a + b + c + d + 2) >> 2, which
// the two steps also give; its own kernel reads each source row once.
#pragma once

#include <cstdint>
#include <vector>

namespace larkspool::stream_capture::detail {

inline constexpr std::uint16_t vertical_total = 256, horizontal_total = 128;

// One axis: per output pixel its first source pixel and `taps` weights (summing to `total`) for
// that pixel and the ones after it. A shrink (inputs > outputs) shares each output's area among the
// source pixels it covers: exact integer coverage, then the weights rounded down and the rest
// handed to the largest remainders (ties to the first); an enlargement (inputs < outputs) takes
// the two pixels either side of the output's centre, clamped to the edges; equal sizes copy.
struct AxisTaps {
  std::uint32_t inputs = 0, outputs = 0;
  std::uint32_t taps = 1;
  std::vector<std::uint32_t> first;
  std::vector<std::uint16_t> weight;  // outputs x taps
};
AxisTaps axis_taps(std::uint32_t inputs, std::uint32_t outputs, std::uint16_t total);

// The horizontal taps as the kernels read them: taps in pairs, a pair being one 16-byte load of two
// wide pixels at first + 2 p, its weights each four times over (one per channel). Weights are
// stored pair by pair, so consecutive outputs' weights of one pair are consecutive. A zero weight
// may read past the row's last pixel: the wide row has `pad` pixels after it.
// For four outputs at a time (a group), `window` holds pair 0's two pixels of each as their places
// among the 16 wide pixels from the group's first: one permute of that window brings a pair's
// pixels of all four, pair p's being 2 p further. Empty when some group's pixels reach past its
// window.
struct HorizontalTaps {
  static constexpr std::uint32_t window_pixels = 16;
  std::uint32_t outputs = 0, pairs = 1;
  std::vector<std::uint32_t> first;
  std::vector<std::uint16_t> weights;  // [pair][output][8]
  std::vector<std::uint8_t> window;    // [group][8]
  // The pixels from a group's first that its pairs reach, at most; above window_pixels when
  // `window` is empty.
  std::uint32_t window_reach = window_pixels + 1;
  // One pair of two taps in bytes, for a multiply-add of bytes: per output eight places (its two
  // pixels' bytes, channel by channel) among the four pixels from its output pair's first, and
  // eight weights (each below 256: a weight of 256 is two halves of one pixel). Empty with more
  // taps or where an output pair's pixels reach past four.
  std::vector<std::uint8_t> byte_places, byte_weights;  // [output][8]
  std::uint32_t pad() const { return window_pixels + pairs * 2; }
};
HorizontalTaps horizontal_taps(const AxisTaps& axis);

// Enlarging a row of a plane of `channels` interleaved bytes (NV12's luma, 1, or chroma, 2) across,
// byte by byte: wide = (w0 * p[a] + w1 * p[b] + 64) >> 7, w0 + w1 = 256, the taps of an enlarging
// AxisTaps of total 256. In blocks of 16 outputs, each reading 16 bytes from its `base`: `first`
// and `second` are the places of its outputs' two bytes there.
struct PlaneTaps {
  std::uint32_t outputs = 0;  // bytes
  // The whole blocks from the first whose bytes lie within their 16; the rest go scalar.
  std::uint32_t blocks = 0;
  std::vector<std::uint32_t> base;               // [block]
  std::vector<std::uint8_t> first, second;       // [output]
  std::vector<std::uint16_t> first_w, second_w;  // [output]
};
PlaneTaps plane_taps(const AxisTaps& axis, std::uint32_t channels);

// Reference loops; the vector kernels finish their rows with them.
// `bytes` bytes of each of `taps` rows into wide values, from byte `from` on.
void scale_vertical_scalar(const std::uint8_t* const* rows, const std::uint16_t* weights, std::uint32_t taps,
                           std::uint32_t from, std::uint32_t bytes, std::uint16_t* wide);
// Outputs [from, to) of a row from its wide row; `out` the row's start.
void scale_horizontal_scalar(const std::uint16_t* wide, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                             std::uint8_t* out);
// Outputs [from, to) of a source row into its wide row (columns first).
void scale_columns_wide_scalar(const std::uint8_t* row, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                               std::uint16_t* wide);
// Values [from, values) of `taps` wide rows into bytes (columns first).
void scale_rows_narrow_scalar(const std::uint16_t* const* wide, const std::uint16_t* weights, std::uint32_t taps,
                              std::uint32_t from, std::uint32_t values, std::uint8_t* out);
// Outputs [from, outputs) of a plane row enlarged across (from a block's start).
void scale_plane_wide_scalar(const std::uint8_t* row, const PlaneTaps& t, std::uint32_t from, std::uint16_t* wide);
// Outputs [from, width) of a halved row from the two source rows under it.
void scale_box2_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from, std::uint32_t width,
                       std::uint8_t* out);

struct ScaleKernels {
  void (*vertical)(const std::uint8_t* const* rows, const std::uint16_t* weights, std::uint32_t taps,
                   std::uint32_t bytes, std::uint16_t* wide);
  // Outputs [from, to), `from` a multiple of 16; `out` the row's start.
  void (*horizontal)(const std::uint16_t* wide, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                     std::uint8_t* out);
  void (*box2)(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint8_t* out);
  // Columns first: outputs [from, to) of a source row into its wide row, `from` a multiple of 16;
  // the row readable `h.pad()` pixels past the last pixel those outputs read.
  void (*columns_wide)(const std::uint8_t* row, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                       std::uint16_t* wide);
  void (*rows_narrow)(const std::uint16_t* const* wide, const std::uint16_t* weights, std::uint32_t taps,
                      std::uint32_t values, std::uint8_t* out);
  // A plane row enlarged across; the row readable 16 bytes past its last block's base.
  void (*plane_wide)(const std::uint8_t* row, const PlaneTaps& t, std::uint16_t* wide);
};

const ScaleKernels& generic_scale_kernels();
const ScaleKernels& sse41_scale_kernels();   // only where the processor has SSE4.1
const ScaleKernels& avx2_scale_kernels();    // ... AVX2
const ScaleKernels& avx512_scale_kernels();  // ... AVX-512 F and BW

}  // namespace larkspool::stream_capture::detail
