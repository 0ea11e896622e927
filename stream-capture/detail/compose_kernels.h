// The conversion kernels: a pair of canvas rows into two luma rows and one chroma row. The 8-bit
// NV12 codes are one integer arithmetic (Nv12Integer), the scalar functions here; every kernel
// computes it exactly, so a code is the same whichever kernel made it.
#pragma once

#include <cstdint>
#include <string_view>

#include "stream-capture/colour_math.h"
#include "stream-capture/detail/scale_kernels.h"

namespace larkspool::stream_capture {
struct Csc;
}

namespace larkspool::stream_capture::detail {

// NV12 in integers. Luma of a pixel (B, G, R) at row y, column x:
//   clamp((WB * B + WG * G + WR * R + add[y % 4][x % 4]) >> 15, 0, 255)
// and of a 2 x 2 block with channel sums sB, sG, sR (0..1020), on row pair j, block i, for U and V:
//   clamp((UB * sB + UG * sG + UR * sR + add[j % 4][i % 4]) >> 17, 0, 255)
// The weights are the stream's float weights times 2^15 (2^17 / 4 for a block's sums), rounded;
// the adds hold the offset, the dither and the rounding half. Exact black (a pixel or a block of
// zeros) takes the undithered add. Within 0.012 of a code of the exact value before rounding.
struct Nv12Integer {
  static constexpr int luma_shift = 15, chroma_shift = 17;
  std::int16_t luma_weight[3] = {};       // B, G, R
  std::int32_t luma_add[4][4] = {};       // by row mod 4, column mod 4
  std::int32_t luma_black = 0;            // the add without dither
  bool luma_black_differs = false;        // black's code differs from the dithered add's somewhere
  std::int16_t chroma_weight[2][3] = {};  // U, V; B, G, R
  std::int32_t chroma_add[2][4][4] = {};  // U, V; by row pair mod 4, block mod 4
  std::int32_t chroma_black[2] = {};
  bool chroma_black_differs = false;
};

struct Nv12Constants {
  float y[4], u[4], v[4];  // weights of R, G, B and the offset
  float dither[4][4];      // by row mod 4 and column mod 4, in output units (amplitude / levels)
  Nv12Integer integer;
};

// The stream's weights, offsets and dither as the kernels take them, the integer form included.
Nv12Constants nv12_constants(const Csc& csc);

inline std::uint8_t nv12_code(std::int32_t value, int shift) {
  std::int32_t code = value >> shift;  // arithmetic: the floor
  return static_cast<std::uint8_t>(code < 0 ? 0 : code > 255 ? 255 : code);
}

// The canvas is B, G, R, A bytes.
inline std::uint8_t nv12_luma(const std::uint8_t* px, const Nv12Integer& k, std::uint32_t row, std::uint32_t column) {
  std::int32_t add = (px[0] | px[1] | px[2]) != 0 ? k.luma_add[row & 3][column & 3] : k.luma_black;
  std::int32_t value = k.luma_weight[0] * px[0] + k.luma_weight[1] * px[1] + k.luma_weight[2] * px[2] + add;
  return nv12_code(value, Nv12Integer::luma_shift);
}

// U and V of a 2 x 2 block from its channel sums.
inline void nv12_chroma(int sum_b, int sum_g, int sum_r, const Nv12Integer& k, std::uint32_t pair, std::uint32_t block,
                        std::uint8_t* uv) {
  bool black = (sum_b | sum_g | sum_r) == 0;
  for (int p = 0; p < 2; ++p) {
    const std::int16_t* w = k.chroma_weight[p];
    std::int32_t add = black ? k.chroma_black[p] : k.chroma_add[p][pair & 3][block & 3];
    uv[p] = nv12_code(w[0] * sum_b + w[1] * sum_g + w[2] * sum_r + add, Nv12Integer::chroma_shift);
  }
}

struct P010Constants {
  Nv12Constants base;
  float m2020[3][3];          // rows of the BT.709 -> BT.2020 matrix
  float nits_scale = 0.008f;  // scRGB 1.0 is 80 nits of the 10,000 the PQ curve spans
  float linear8[256] = {};    // an 8-bit sRGB code as linear scRGB (SDR white included)
  // The PQ curve by octaves of its argument, for the arguments an 8-bit canvas makes: over
  // [2^e, 2^(e+1)), e = pq_low_octave + i, a quartic in the mantissa less 1.5 (coefficients
  // constant term first). Its codes are within a fiftieth of a code of the curve's.
  static constexpr int pq_octaves = 32;
  static constexpr int pq_low_octave = -31;
  bool pq_poly_usable = false;
  float pq_poly[5][pq_octaves] = {};
};

// Fits k.pq_poly to the curve for the arguments k.linear8 and k.m2020 can make; leaves it unusable
// where they fall outside its octaves.
void prepare_pq_poly(P010Constants& k);

// The canvas is B, G, R, A bytes.
inline std::uint8_t nv12_luma(const std::uint8_t* px, const Nv12Constants& k, float dither) {
  float r = static_cast<float>(px[2]) * inv255;
  float g = static_cast<float>(px[1]) * inv255;
  float b = static_cast<float>(px[0]) * inv255;
  float dot = r * k.y[0] + g * k.y[1];
  dot = dot + b * k.y[2];
  float v = dot + k.y[3];
  if ((px[0] | px[1] | px[2]) != 0) v = v + dither;  // exact black stays undithered
  v = v * 255.0f;
  float code = round_half_even(v);
  return static_cast<std::uint8_t>(code < 0.0f ? 0.0f : code > 255.0f ? 255.0f : code);
}

// The chroma sample of a 2 x 2 block: the mean of the four codes, then U and V.
inline void nv12_chroma(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, const std::uint8_t* d,
                        const Nv12Constants& k, float dither, std::uint8_t* uv) {
  constexpr float quarter = 0.25f * inv255;
  int sb = a[0] + b[0] + c[0] + d[0];
  int sg = a[1] + b[1] + c[1] + d[1];
  int sr = a[2] + b[2] + c[2] + d[2];
  float r = static_cast<float>(sr) * quarter;
  float g = static_cast<float>(sg) * quarter;
  float bl = static_cast<float>(sb) * quarter;
  float dd = (sr | sg | sb) != 0 ? dither : 0.0f;
  const float* coef[2] = {k.u, k.v};
  for (int i = 0; i < 2; ++i) {
    float dot = r * coef[i][0] + g * coef[i][1];
    dot = dot + bl * coef[i][2];
    float v = dot + coef[i][3];
    v = v + dd;
    v = v * 255.0f;
    float code = round_half_even(v);
    uv[i] = static_cast<std::uint8_t>(code < 0.0f ? 0.0f : code > 255.0f ? 255.0f : code);
  }
}

// A linear scRGB colour as PQ-encoded BT.2020.
inline void pq2020(float r, float g, float b, const P010Constants& k, float out[3]) {
  for (int i = 0; i < 3; ++i) {
    float dot = r * k.m2020[i][0] + g * k.m2020[i][1];
    dot = dot + b * k.m2020[i][2];
    out[i] = pq_encode(dot * k.nits_scale);
  }
}

// The PQ curve by the bits of its argument: 256 steps an octave over every float from 0 to
// `pq_table_top` (denormals included: the curve is steep there), read between two entries
// linearly. Far inside a code of the curve: the steps are fine where it bends most.
struct PqTable {
  static constexpr int step_shift = 15;  // the float's bits above it index the table
  static constexpr std::uint32_t entries = (0x44800000u >> step_shift) + 1;  // up to 1024
  const float* value;                                                        // the curve at the entry's float
  const float* rise;                                                         // to the next entry
};
inline constexpr float pq_table_top = 1023.99994f;  // the last float below 1024: half floats stay under
const PqTable& pq_table();

inline std::uint16_t p010_code(float v) {
  v = v * 1023.0f;
  float code = round_half_even(v);
  code = code < 0.0f ? 0.0f : code > 1023.0f ? 1023.0f : code;
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(code) << 6);
}

inline float dot3(const float c[3], const float k[4]) {
  float dot = c[0] * k[0] + c[1] * k[1];
  return dot + c[2] * k[2];
}

struct ComposeKernels {
  std::string_view name;
  void (*nv12_pair)(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
                    std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k);
  // Planes R, G, B of two linear canvas rows.
  void (*p010_pair)(const float* const* row0, const float* const* row1, std::uint32_t width, std::uint32_t pair,
                    std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv, const P010Constants& k);
  // Two B, G, R, A rows of an 8-bit sRGB canvas, each code made linear through k.linear8: the same
  // values as p010_pair on the planes that table fills, without writing the planes.
  void (*p010_bgra_pair)(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
                         std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv, const P010Constants& k);
  // Scaling an 8-bit desktop onto the canvas, on the same instructions.
  const ScaleKernels* scale;
};

// Columns [from, width) of a row pair, one pixel at a time; the vector kernels finish with it.
void nv12_pair_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from, std::uint32_t width,
                      std::uint32_t pair, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k);
void p010_pair_scalar(const float* const* row0, const float* const* row1, std::uint32_t from, std::uint32_t width,
                      std::uint32_t pair, std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv,
                      const P010Constants& k);
void p010_bgra_pair_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from, std::uint32_t width,
                           std::uint32_t pair, std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv,
                           const P010Constants& k);

const ComposeKernels& generic_compose_kernels();
// None when the processor lacks the instructions.
const ComposeKernels* avx2_compose_kernels();
const ComposeKernels* avx_vnni_compose_kernels();  // NV12 with AVX-VNNI's dot products, P010 as avx2
const ComposeKernels* avx512_compose_kernels();
const ComposeKernels* avx512_vnni_compose_kernels();  // NV12 with VNNI's dot products, P010 as avx512
const ComposeKernels* sse41_compose_kernels();
// AVX-512 with VNNI, else AVX-512, else AVX2, else SSE4.1, else the generic kernels.
const ComposeKernels& best_compose_kernels();

}  // namespace larkspool::stream_capture::detail
