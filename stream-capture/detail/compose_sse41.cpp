// The kernels on SSE4.1, four lanes, for processors without AVX2. Built with -msse4.1.
// NV12 in the integer arithmetic, formed as on AVX2.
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
    const vi shuffle = _mm_setr_epi8(c, -1, -1, -1, char(c + 4), -1, -1, -1, char(c + 8), -1, -1, -1, char(c + 12), -1,
                                     -1, -1);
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
#include "stream-capture/detail/nv12_rows.inl"

namespace larkspool::stream_capture::detail {
namespace {

// NV12 in the integer arithmetic (Nv12Integer), as the AVX2 kernel forms it, four lanes.
struct Nv12Vectors {
  __m128i luma_br, luma_ga;  // words (B, R) and (G, A) of a pixel take these weights
  __m128i luma_add[2];       // by column mod 4, for the pair's two rows
  __m128i luma_black, colour;
  __m128i low_bytes, sum_shuffle, sum_weights;
  __m128i chroma_a, chroma_b;                        // for the sums (B, G, R, 0) and the same swapped, (R, 0, B, G)
  __m128i chroma_add, chroma_add_odd, chroma_black;  // adds of blocks 0 and 1 of four, then 2 and 3

  Nv12Vectors(const Nv12Integer& n, std::uint32_t pair) {
    auto words = [](std::int16_t a, std::int16_t b) { return _mm_set1_epi32(static_cast<int>(nv12_words(a, b))); };
    auto quad = [](std::int16_t a, std::int16_t b, std::int16_t c, std::int16_t d) {
      return _mm_set1_epi64x(static_cast<long long>(nv12_quad(a, b, c, d)));
    };
    luma_br = words(n.luma_weight[0], n.luma_weight[2]);
    luma_ga = words(n.luma_weight[1], 0);
    for (int r = 0; r < 2; ++r) {
      const std::int32_t* a = n.luma_add[(pair * 2 + r) & 3];
      luma_add[r] = _mm_setr_epi32(a[0], a[1], a[2], a[3]);
    }
    luma_black = _mm_set1_epi32(n.luma_black);
    colour = _mm_set1_epi32(0x00FFFFFF);
    low_bytes = _mm_set1_epi32(0x00FF00FF);
    // B0 B1 G0 G1 R0 R1 A0 A1 per block, alpha weighted 0.
    sum_shuffle = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    sum_weights = _mm_set1_epi64x(0x0000010101010101LL);
    const auto& u = n.chroma_weight[0];
    const auto& v = n.chroma_weight[1];
    chroma_a = quad(u[0], u[1], v[2], 0);
    chroma_b = quad(u[2], 0, v[0], v[1]);
    const auto& cu = n.chroma_add[0][pair & 3];
    const auto& cv = n.chroma_add[1][pair & 3];
    chroma_add = _mm_setr_epi32(cu[0], cv[0], cu[1], cv[1]);
    chroma_add_odd = _mm_setr_epi32(cu[2], cv[2], cu[3], cv[3]);
    chroma_black = _mm_setr_epi32(n.chroma_black[0], n.chroma_black[1], n.chroma_black[0], n.chroma_black[1]);
  }
};

template <bool black_differs>
inline __m128i luma_values(__m128i px, const Nv12Vectors& v, int row) {
  __m128i br = _mm_and_si128(px, v.low_bytes);
  __m128i ga = _mm_srli_epi16(px, 8);
  __m128i add = v.luma_add[row];
  if constexpr (black_differs)
    add = _mm_blendv_epi8(add, v.luma_black, _mm_cmpeq_epi32(_mm_and_si128(px, v.colour), _mm_setzero_si128()));
  return _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(br, v.luma_br), _mm_madd_epi16(ga, v.luma_ga)), add);
}

// Two blocks' U and V values from four pixels of each row; `add` by the blocks' positions.
template <bool black_differs>
inline __m128i chroma_values(__m128i top, __m128i bottom, const Nv12Vectors& v, __m128i add) {
  __m128i sums = _mm_add_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(top, v.sum_shuffle), v.sum_weights),
                               _mm_maddubs_epi16(_mm_shuffle_epi8(bottom, v.sum_shuffle), v.sum_weights));
  __m128i swapped = _mm_shuffle_epi32(sums, _MM_SHUFFLE(2, 3, 0, 1));
  if constexpr (black_differs) add = _mm_blendv_epi8(add, v.chroma_black, _mm_cmpeq_epi64(sums, _mm_setzero_si128()));
  return _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(sums, v.chroma_a), _mm_madd_epi16(swapped, v.chroma_b)), add);
}

// Four vectors of values into 16 codes: the floor by the shift, saturated to bytes by the packs.
template <int shift>
inline __m128i codes(const __m128i (&t)[4]) {
  __m128i ab = _mm_packs_epi32(_mm_srai_epi32(t[0], shift), _mm_srai_epi32(t[1], shift));
  __m128i cd = _mm_packs_epi32(_mm_srai_epi32(t[2], shift), _mm_srai_epi32(t[3], shift));
  return _mm_packus_epi16(ab, cd);
}

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// 16 pixels of two rows; column 0 of the chunk is a multiple of 4 in the row.
template <bool luma_black, bool chroma_black>
inline void nv12_chunk(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                       std::uint8_t* uv, const Nv12Vectors& v) {
  __m128i t[4];
  for (int i = 0; i < 4; ++i) t[i] = luma_values<luma_black>(load(row0 + i * 16), v, 0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y0), codes<Nv12Integer::luma_shift>(t));
  for (int i = 0; i < 4; ++i) t[i] = luma_values<luma_black>(load(row1 + i * 16), v, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y1), codes<Nv12Integer::luma_shift>(t));
  for (int i = 0; i < 4; ++i)
    t[i] = chroma_values<chroma_black>(load(row0 + i * 16), load(row1 + i * 16), v,
                                       (i & 1) == 0 ? v.chroma_add : v.chroma_add_odd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), codes<Nv12Integer::chroma_shift>(t));
}

struct Sse41Nv12 {
  static constexpr std::uint32_t chunk = 16;  // pixels of a row per step: one 16-byte store per output row
  using Vectors = Nv12Vectors;
  template <bool luma_black, bool chroma_black, bool>
  static inline void step(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                          std::uint8_t* uv, const Vectors& v) {
    nv12_chunk<luma_black, chroma_black>(row0, row1, y0, y1, uv, v);
  }
};

}  // namespace

const ComposeKernels* sse41_compose_kernels() {
  static const ComposeKernels kernels{"sse4.1", nv12_pair_integer<Sse41Nv12>, p010_pair_simd<Sse41>,
                                      p010_bgra_pair_simd<Sse41>, &sse41_scale_kernels()};
  static const bool usable = __builtin_cpu_supports("sse4.1");
  return usable ? &kernels : nullptr;
}

}  // namespace larkspool::stream_capture::detail
