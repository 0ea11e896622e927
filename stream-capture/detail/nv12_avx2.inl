// NV12 in the integer arithmetic (Nv12Integer) at eight lanes, for the files built for AVX2; where
// the file is also built with AVX-VNNI its dot products fold each multiply-add into the sum.
// Internal to each file that includes it: those files differ in their build flags.
#include <immintrin.h>

#include "stream-capture/detail/compose_kernels.h"
#include "stream-capture/detail/nv12_rows.inl"

namespace larkspool::stream_capture::detail {
namespace {

#define LARKSPOOL_VECTOR_INLINE [[gnu::always_inline]] inline

constexpr std::uint32_t nv12_ahead = 512;  // bytes of each source row read ahead

struct Nv12Vectors {
  __m256i luma_br, luma_ga;  // words (B, R) and (G, A) of a pixel take these weights
  __m256i luma_add[2];       // by column mod 4, for the pair's two rows
  __m256i luma_black, colour;
  __m256i low_bytes, sum_shuffle, sum_weights;
  __m256i chroma_a, chroma_b;  // for the sums (B, G, R, 0) and the same swapped, (R, 0, B, G)
  __m256i chroma_add, chroma_black;
  __m256i pack_order;

  Nv12Vectors(const Nv12Integer& n, std::uint32_t pair) {
    auto words = [](std::int16_t a, std::int16_t b) { return _mm256_set1_epi32(static_cast<int>(nv12_words(a, b))); };
    auto quad = [](std::int16_t a, std::int16_t b, std::int16_t c, std::int16_t d) {
      return _mm256_set1_epi64x(static_cast<long long>(nv12_quad(a, b, c, d)));
    };
    luma_br = words(n.luma_weight[0], n.luma_weight[2]);
    luma_ga = words(n.luma_weight[1], 0);
    for (int r = 0; r < 2; ++r) {
      const std::int32_t* a = n.luma_add[(pair * 2 + r) & 3];
      luma_add[r] = _mm256_setr_epi32(a[0], a[1], a[2], a[3], a[0], a[1], a[2], a[3]);
    }
    luma_black = _mm256_set1_epi32(n.luma_black);
    colour = _mm256_set1_epi32(0x00FFFFFF);
    low_bytes = _mm256_set1_epi32(0x00FF00FF);
    // Within each 16 bytes (two blocks): B0 B1 G0 G1 R0 R1 A0 A1 per block, alpha weighted 0.
    sum_shuffle = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7, 8, 12,
                                   9, 13, 10, 14, 11, 15);
    sum_weights = _mm256_set1_epi64x(0x0000010101010101LL);
    const auto& u = n.chroma_weight[0];
    const auto& v = n.chroma_weight[1];
    chroma_a = quad(u[0], u[1], v[2], 0);
    chroma_b = quad(u[2], 0, v[0], v[1]);
    const auto& cu = n.chroma_add[0][pair & 3];
    const auto& cv = n.chroma_add[1][pair & 3];
    chroma_add = _mm256_setr_epi32(cu[0], cv[0], cu[1], cv[1], cu[2], cv[2], cu[3], cv[3]);
    chroma_black = _mm256_setr_epi32(n.chroma_black[0], n.chroma_black[1], n.chroma_black[0], n.chroma_black[1],
                                     n.chroma_black[0], n.chroma_black[1], n.chroma_black[0], n.chroma_black[1]);
    pack_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  }
};

// sum + the dot products of a's and b's word pairs.
LARKSPOOL_VECTOR_INLINE __m256i nv12_dot2(__m256i sum, __m256i a, __m256i wa, __m256i b, __m256i wb) {
#if defined(__AVXVNNI__)
  return _mm256_dpwssd_avx_epi32(_mm256_dpwssd_avx_epi32(sum, a, wa), b, wb);
#else
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(a, wa), _mm256_madd_epi16(b, wb)), sum);
#endif
}

// Eight pixels' luma values.
template <bool black_differs>
LARKSPOOL_VECTOR_INLINE __m256i nv12_luma_values(__m256i px, const Nv12Vectors& v, int row) {
  __m256i br = _mm256_and_si256(px, v.low_bytes);
  __m256i ga = _mm256_srli_epi16(px, 8);
  __m256i add = v.luma_add[row];
  if constexpr (black_differs)
    add = _mm256_blendv_epi8(add, v.luma_black,
                             _mm256_cmpeq_epi32(_mm256_and_si256(px, v.colour), _mm256_setzero_si256()));
  return nv12_dot2(add, br, v.luma_br, ga, v.luma_ga);
}

// Four blocks' U and V values from eight pixels of each row.
template <bool black_differs>
LARKSPOOL_VECTOR_INLINE __m256i nv12_chroma_values(__m256i top, __m256i bottom, const Nv12Vectors& v) {
  __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, v.sum_shuffle), v.sum_weights),
                                  _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, v.sum_shuffle), v.sum_weights));
  __m256i swapped = _mm256_shuffle_epi32(sums, _MM_SHUFFLE(2, 3, 0, 1));
  __m256i add = v.chroma_add;
  if constexpr (black_differs)
    add = _mm256_blendv_epi8(add, v.chroma_black, _mm256_cmpeq_epi64(sums, _mm256_setzero_si256()));
  return nv12_dot2(add, sums, v.chroma_a, swapped, v.chroma_b);
}

// Four vectors of values into 32 codes: the floor by the shift, saturated to bytes by the packs.
template <int shift>
LARKSPOOL_VECTOR_INLINE __m256i nv12_codes(const __m256i (&t)[4], const Nv12Vectors& v) {
  __m256i ab = _mm256_packs_epi32(_mm256_srai_epi32(t[0], shift), _mm256_srai_epi32(t[1], shift));
  __m256i cd = _mm256_packs_epi32(_mm256_srai_epi32(t[2], shift), _mm256_srai_epi32(t[3], shift));
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), v.pack_order);
}

LARKSPOOL_VECTOR_INLINE __m256i nv12_load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 32 pixels of two rows; column 0 of the chunk is a multiple of 4 in the row. One output row at a
// time (the pixels read again from the first-level cache), so the values fit the sixteen registers.
template <bool luma_black, bool chroma_black, bool rows_go_on>
LARKSPOOL_VECTOR_INLINE void nv12_chunk(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                                        std::uint8_t* y1, std::uint8_t* uv, const Nv12Vectors& v) {
  if constexpr (rows_go_on) {
    // Ahead of the hardware's own streams, which restart at every page.
    for (int i = 0; i < 4; i += 2) {
      _mm_prefetch(reinterpret_cast<const char*>(row0 + nv12_ahead + i * 32), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(row1 + nv12_ahead + i * 32), _MM_HINT_T0);
    }
  }
  __m256i t[4];
  for (int i = 0; i < 4; ++i) t[i] = nv12_luma_values<luma_black>(nv12_load(row0 + i * 32), v, 0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0), nv12_codes<Nv12Integer::luma_shift>(t, v));
  for (int i = 0; i < 4; ++i) t[i] = nv12_luma_values<luma_black>(nv12_load(row1 + i * 32), v, 1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1), nv12_codes<Nv12Integer::luma_shift>(t, v));
  for (int i = 0; i < 4; ++i)
    t[i] = nv12_chroma_values<chroma_black>(nv12_load(row0 + i * 32), nv12_load(row1 + i * 32), v);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv), nv12_codes<Nv12Integer::chroma_shift>(t, v));
}

struct Avx2Nv12 {
  static constexpr std::uint32_t chunk = 32;  // pixels of a row per step: one 32-byte store per output row
  using Vectors = Nv12Vectors;
  template <bool luma_black, bool chroma_black, bool rows_go_on>
  LARKSPOOL_VECTOR_INLINE static void step(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                                           std::uint8_t* y1, std::uint8_t* uv, const Vectors& v) {
    nv12_chunk<luma_black, chroma_black, rows_go_on>(row0, row1, y0, y1, uv, v);
  }
};

#undef LARKSPOOL_VECTOR_INLINE

}  // namespace
}  // namespace larkspool::stream_capture::detail
