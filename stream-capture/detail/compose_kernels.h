// The conversion kernels: a pair of canvas rows into two luma rows and one chroma row. The scalar
// pixel functions here are the arithmetic every kernel follows; the vector kernels repeat their
// operations in the same order, so an 8-bit result is the same code whichever kernel made it.
#pragma once

#include <cstdint>
#include <string_view>

#include "stream-capture/colour_math.h"
#include "stream-capture/detail/nv12_fixed.h"

namespace larkspool::stream_capture {
struct Csc;
}

namespace larkspool::stream_capture::detail {

struct Nv12Constants {
  float y[4], u[4], v[4];  // weights of R, G, B and the offset
  float dither[4][4];      // by row mod 4 and column mod 4, in output units (amplitude / levels)
  Nv12Fixed fixed;         // the same arithmetic in integers, for the kernels that have them
};

// The stream's weights, offsets and dither as the kernels take them, the integer form included.
Nv12Constants nv12_constants(const Csc& csc);

struct P010Constants {
  Nv12Constants base;
  float m2020[3][3];           // rows of the BT.709 -> BT.2020 matrix
  float nits_scale = 0.008f;  // scRGB 1.0 is 80 nits of the 10,000 the PQ curve spans
  float linear8[256] = {};     // an 8-bit sRGB code as linear scRGB (SDR white included)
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
  const float* value;  // the curve at the entry's float
  const float* rise;   // to the next entry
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
const ComposeKernels* avx512_compose_kernels();
const ComposeKernels* avx512_vnni_compose_kernels();  // NV12 in integers, P010 as avx512
const ComposeKernels* sse41_compose_kernels();
// AVX-512 with VNNI, else AVX-512, else AVX2, else SSE4.1, else the generic kernels.
const ComposeKernels& best_compose_kernels();

}  // namespace larkspool::stream_capture::detail
