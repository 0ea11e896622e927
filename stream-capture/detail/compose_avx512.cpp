// The kernels on AVX-512 (F and BW), sixteen lanes, where the processor has it. Built with
// -mavx512f -mavx512bw; the same arithmetic as every other kernel set.
#include "stream-capture/detail/avx512_lanes.h"
#include "stream-capture/detail/compose_kernels.h"

#include "stream-capture/detail/compose_simd.inl"
#include "stream-capture/detail/nv12_avx512.inl"

namespace larkspool::stream_capture::detail {
namespace {

// The curve from its quartic per octave: the octave's coefficients picked by permutes, no gathers.
struct PqPoly {
  __m512 low[5], high[5];  // octaves 0..15 and 16..31
  __m512 zero;             // the curve at 0
  explicit PqPoly(const P010Constants& k) {
    for (int d = 0; d < 5; ++d) {
      low[d] = _mm512_loadu_ps(k.pq_poly[d]);
      high[d] = _mm512_loadu_ps(k.pq_poly[d] + 16);
    }
    zero = _mm512_set1_ps(pq_encode(0.0f));
  }
  [[gnu::always_inline]] __m512 operator()(__m512 x) const {
    __m512i bits = _mm512_castps_si512(x);
    // Biased exponent 96 is the first octave: [2^-31, 2^-30).
    __m512i octave = _mm512_min_epi32(
        _mm512_max_epi32(_mm512_sub_epi32(_mm512_srli_epi32(bits, 23), _mm512_set1_epi32(96)), _mm512_setzero_si512()),
        _mm512_set1_epi32(31));
    __m512 t = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x7FFFFF)),
                                                                 _mm512_set1_epi32(0x3F800000))),
                             _mm512_set1_ps(1.5f));
    __m512 v = _mm512_permutex2var_ps(low[4], octave, high[4]);
    for (int d = 3; d >= 0; --d)
      v = _mm512_add_ps(_mm512_mul_ps(v, t), _mm512_permutex2var_ps(low[d], octave, high[d]));
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LE_OQ), v, zero);
  }
};

// The 256 entries of an 8-bit code's table in registers: eight 32-entry permutes and the code's
// top three bits to choose among them, no gathers.
struct Table256 {
  __m512 part[16];
  explicit Table256(const float* t) {
    for (int i = 0; i < 16; ++i) part[i] = _mm512_loadu_ps(t + i * 16);
  }
  [[gnu::always_inline]] __m512 operator()(__m512i code) const {
    __m512 p[8];
    for (int i = 0; i < 8; ++i) p[i] = _mm512_permutex2var_ps(part[i * 2], code, part[i * 2 + 1]);
    __mmask16 b5 = _mm512_test_epi32_mask(code, _mm512_set1_epi32(32));
    __mmask16 b6 = _mm512_test_epi32_mask(code, _mm512_set1_epi32(64));
    __mmask16 b7 = _mm512_test_epi32_mask(code, _mm512_set1_epi32(128));
    for (int i = 0; i < 4; ++i) p[i] = _mm512_mask_blend_ps(b5, p[i * 2], p[i * 2 + 1]);
    for (int i = 0; i < 2; ++i) p[i] = _mm512_mask_blend_ps(b6, p[i * 2], p[i * 2 + 1]);
    return _mm512_mask_blend_ps(b7, p[0], p[1]);
  }
};

void p010_bgra_pair_avx512(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
                           std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv, const P010Constants& k) {
  if (!k.pq_poly_usable) return p010_bgra_pair_simd<Avx512>(row0, row1, width, pair, y0, y1, uv, k);
  const PqPoly pq(k);
  const Table256 linear(k.linear8);
  auto load = [&](int row, std::uint32_t at, __m512(&c)[3]) {
    __m512i px = Avx512::load_px((row == 0 ? row0 : row1) + at * 4);
    c[0] = linear(Avx512::channel2(px));
    c[1] = linear(Avx512::channel1(px));
    c[2] = linear(Avx512::channel0(px));
  };
  std::uint32_t x = p010_columns_simd<Avx512>(load, pq, width, pair, y0, y1, uv, k);
  p010_bgra_pair_scalar(row0, row1, x, width, pair, y0, y1, uv, k);
}

}  // namespace

const ComposeKernels* avx512_compose_kernels() {
  static const ComposeKernels kernels{"avx512", nv12_pair_integer<Avx512Nv12>, p010_pair_simd<Avx512>,
                                      p010_bgra_pair_avx512, &avx512_scale_kernels()};
  static const bool usable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return usable ? &kernels : nullptr;
}

}  // namespace larkspool::stream_capture::detail
