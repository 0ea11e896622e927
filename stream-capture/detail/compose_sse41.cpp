// The kernels on SSE4.1, four lanes, for processors without AVX2. Built with -msse4.1.
#include <immintrin.h>

#include "stream-capture/detail/compose_kernels.h"

namespace larkspool::stream_capture::detail {
namespace {

struct Sse41 {
  static constexpr std::uint32_t lanes = 4;
  using vf = __m128;
  using vi = __m128i;

  static vf set1(float v) { return _mm_set1_ps(v); }
  static vi set1_i(int v) { return _mm_set1_epi32(v); }
  static vf add(vf a, vf b) { return _mm_add_ps(a, b); }
  static vf sub(vf a, vf b) { return _mm_sub_ps(a, b); }
  static vf mul(vf a, vf b) { return _mm_mul_ps(a, b); }
  static vf div(vf a, vf b) { return _mm_div_ps(a, b); }
  static vf min(vf a, vf b) { return _mm_min_ps(a, b); }
  static vf max(vf a, vf b) { return _mm_max_ps(a, b); }
  static vf cvt(vi a) { return _mm_cvtepi32_ps(a); }
  static vi round_int(vf a) { return _mm_cvtps_epi32(a); }  // nearest, halves to even
  static vf round_nearest(vf a) { return _mm_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static vf andnot(vf mask, vf a) { return _mm_andnot_ps(mask, a); }
  static vf cmpgt(vf a, vf b) { return _mm_cmpgt_ps(a, b); }
  static vf select(vf mask, vf a, vf b) { return _mm_blendv_ps(b, a, mask); }
  static vf loadf(const float* p) { return _mm_loadu_ps(p); }
  static vi as_int(vf a) { return _mm_castps_si128(a); }
  static vf as_float(vi a) { return _mm_castsi128_ps(a); }
  static vi add_i(vi a, vi b) { return _mm_add_epi32(a, b); }
  static vi sub_i(vi a, vi b) { return _mm_sub_epi32(a, b); }
  static vi and_i(vi a, vi b) { return _mm_and_si128(a, b); }
  static vi or_i(vi a, vi b) { return _mm_or_si128(a, b); }
  static vi srli23(vi a) { return _mm_srli_epi32(a, 23); }
  static vi slli23(vi a) { return _mm_slli_epi32(a, 23); }
  static vi slli6(vi a) { return _mm_slli_epi32(a, 6); }
  static vi srli15(vi a) { return _mm_srli_epi32(a, 15); }
  static vf gather(const float* base, vi index) {
    return _mm_setr_ps(base[_mm_extract_epi32(index, 0)], base[_mm_extract_epi32(index, 1)],
                       base[_mm_extract_epi32(index, 2)], base[_mm_extract_epi32(index, 3)]);
  }
  static vi clamp_i(vi a, int lo, int hi) {
    return _mm_min_epi32(_mm_max_epi32(a, _mm_set1_epi32(lo)), _mm_set1_epi32(hi));
  }

  static vi load_px(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static vi channel(vi px, char c) {
    const vi shuffle = _mm_setr_epi8(c, -1, -1, -1, char(c + 4), -1, -1, -1, char(c + 8), -1, -1, -1, char(c + 12),
                                     -1, -1, -1);
    return _mm_shuffle_epi8(px, shuffle);
  }
  static vi channel0(vi px) { return channel(px, 0); }
  static vi channel1(vi px) { return channel(px, 1); }
  static vi channel2(vi px) { return channel(px, 2); }
  static vf dither_row(const float* d) { return _mm_setr_ps(d[0], d[1], d[2], d[3]); }

  static vf pair_sum_f(vf a, vf b) { return _mm_hadd_ps(a, b); }

  static void store_codes16(std::uint16_t* out, vi a) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(a, a));
  }
  static void store_uv16(std::uint16_t* out, vi u, vi v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(u, _mm_slli_epi32(v, 16)));
  }
};

}  // namespace
}  // namespace larkspool::stream_capture::detail

#include "stream-capture/detail/compose_simd.inl"

namespace larkspool::stream_capture::detail {
namespace {

void nv12_pair_sse41(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
                     std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k) {
  nv12_pair_scalar(row0, row1, 0, width, pair, y0, y1, uv, k);
}

}  // namespace

const ComposeKernels* sse41_compose_kernels() {
  static const ComposeKernels kernels{"sse4.1", nv12_pair_sse41, p010_pair_simd<Sse41>, p010_bgra_pair_simd<Sse41>};
  static const bool usable = __builtin_cpu_supports("sse4.1");
  return usable ? &kernels : nullptr;
}

}  // namespace larkspool::stream_capture::detail
