// NV12 in the integer arithmetic (Nv12Integer) at sixteen lanes, for the files built for AVX-512
// (F and BW); where the file is built with VNNI its dot products fold each multiply-add into the
// sum. Internal to each file that includes it: those files differ in their build flags.
#include <immintrin.h>
#if defined(__PRFCHW__)
#include <x86intrin.h>  // _m_prefetchw: clang declares it here only, not in immintrin.h
#endif

#include "stream-capture/detail/compose_kernels.h"
#include "stream-capture/detail/nv12_rows.inl"

namespace larkspool::stream_capture::detail {
namespace {

#define LARKSPOOL_VECTOR_INLINE [[gnu::always_inline]] inline

constexpr std::uint32_t nv12_ahead = 512;  // bytes of each source row read ahead

struct Nv12Vectors {
  __m512i luma_br, luma_ga;  // words (B, R) and (G, A) of a pixel take these weights
  __m512i luma_add[2];       // by column mod 4, for the pair's two rows
  __m512i luma_black, colour;
  __m512i low_bytes, sum_shuffle, sum_weights;
  __m512i chroma_a, chroma_b;  // for the sums (B, G, R, 0) and the same swapped, (R, 0, B, G)
  __m512i chroma_add, chroma_black;
  __m512i pack_order;

  Nv12Vectors(const Nv12Integer& n, std::uint32_t pair) {
    auto words = [](std::int16_t a, std::int16_t b) { return _mm512_set1_epi32(static_cast<int>(nv12_words(a, b))); };
    auto quad = [](std::int16_t a, std::int16_t b, std::int16_t c, std::int16_t d) {
      return _mm512_set1_epi64(static_cast<long long>(nv12_quad(a, b, c, d)));
    };
    luma_br = words(n.luma_weight[0], n.luma_weight[2]);
    luma_ga = words(n.luma_weight[1], 0);
    for (int r = 0; r < 2; ++r) {
      const std::int32_t* a = n.luma_add[(pair * 2 + r) & 3];
      luma_add[r] = _mm512_broadcast_i32x4(_mm_setr_epi32(a[0], a[1], a[2], a[3]));
    }
    luma_black = _mm512_set1_epi32(n.luma_black);
    colour = _mm512_set1_epi32(0x00FFFFFF);
    low_bytes = _mm512_set1_epi32(0x00FF00FF);
    // Within each 16 bytes (two blocks): B0 B1 G0 G1 R0 R1 A0 A1 per block, alpha weighted 0.
    sum_shuffle = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
    sum_weights = _mm512_set1_epi64(0x0000010101010101LL);
    const auto& u = n.chroma_weight[0];
    const auto& v = n.chroma_weight[1];
    chroma_a = quad(u[0], u[1], v[2], 0);
    chroma_b = quad(u[2], 0, v[0], v[1]);
    const auto& cu = n.chroma_add[0][pair & 3];
    const auto& cv = n.chroma_add[1][pair & 3];
    chroma_add = _mm512_setr_epi32(cu[0], cv[0], cu[1], cv[1], cu[2], cv[2], cu[3], cv[3], cu[0], cv[0], cu[1], cv[1],
                                   cu[2], cv[2], cu[3], cv[3]);
    chroma_black = _mm512_set1_epi64(static_cast<long long>(std::uint64_t(std::uint32_t(n.chroma_black[0])) |
                                                            std::uint64_t(std::uint32_t(n.chroma_black[1])) << 32));
    pack_order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  }
};

// sum + the dot products of a's and b's word pairs.
LARKSPOOL_VECTOR_INLINE __m512i nv12_dot2(__m512i sum, __m512i a, __m512i wa, __m512i b, __m512i wb) {
#if defined(__AVX512VNNI__)
  return _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(sum, a, wa), b, wb);
#else
  return _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(a, wa), _mm512_madd_epi16(b, wb)), sum);
#endif
}

// Sixteen pixels' luma values.
template <bool black_differs>
LARKSPOOL_VECTOR_INLINE __m512i nv12_luma_values(__m512i px, const Nv12Vectors& v, int row) {
  __m512i add = v.luma_add[row];
  if constexpr (black_differs) add = _mm512_mask_mov_epi32(add, _mm512_testn_epi32_mask(px, v.colour), v.luma_black);
  return nv12_dot2(add, _mm512_and_si512(px, v.low_bytes), v.luma_br, _mm512_srli_epi16(px, 8), v.luma_ga);
}

// Eight blocks' U and V values from sixteen pixels of each row.
template <bool black_differs>
LARKSPOOL_VECTOR_INLINE __m512i nv12_chroma_values(__m512i top, __m512i bottom, const Nv12Vectors& v) {
  __m512i sums = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(top, v.sum_shuffle), v.sum_weights),
                                  _mm512_maddubs_epi16(_mm512_shuffle_epi8(bottom, v.sum_shuffle), v.sum_weights));
  __m512i swapped = _mm512_shuffle_epi32(sums, _MM_PERM_CDAB);
  __m512i add = v.chroma_add;
  if constexpr (black_differs) add = _mm512_mask_mov_epi64(add, _mm512_testn_epi64_mask(sums, sums), v.chroma_black);
  return nv12_dot2(add, sums, v.chroma_a, swapped, v.chroma_b);
}

// Four vectors of values into 64 codes: the floor by the shift, saturated to bytes by the packs.
template <int shift>
LARKSPOOL_VECTOR_INLINE __m512i nv12_codes(const __m512i (&t)[4], const Nv12Vectors& v) {
  __m512i ab = _mm512_packs_epi32(_mm512_srai_epi32(t[0], shift), _mm512_srai_epi32(t[1], shift));
  __m512i cd = _mm512_packs_epi32(_mm512_srai_epi32(t[2], shift), _mm512_srai_epi32(t[3], shift));
  return _mm512_permutexvar_epi32(v.pack_order, _mm512_packus_epi16(ab, cd));
}

// 64 pixels of two rows; column 0 of the chunk is a multiple of 4 in the row. `rows_go_on`: the
// rows (and the outputs) continue past the chunk, worth reading ahead.
template <bool luma_black, bool chroma_black, bool rows_go_on>
LARKSPOOL_VECTOR_INLINE void nv12_chunk(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                                        std::uint8_t* y1, std::uint8_t* uv, const Nv12Vectors& v) {
  if constexpr (rows_go_on) {
    // Ahead of the hardware's own streams, which restart at every page.
    for (int i = 0; i < 4; ++i) {
      _mm_prefetch(reinterpret_cast<const char*>(row0 + nv12_ahead + i * 64), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(row1 + nv12_ahead + i * 64), _MM_HINT_T0);
    }
#if defined(__PRFCHW__)
    // The output lines, in the state a write needs.
    _m_prefetchw(y0 + nv12_ahead);
    _m_prefetchw(y1 + nv12_ahead);
    _m_prefetchw(uv + nv12_ahead);
#endif
  }
  __m512i ty0[4], ty1[4], tuv[4];
  for (int i = 0; i < 4; ++i) {
    __m512i top = _mm512_loadu_si512(row0 + i * 64);
    __m512i bottom = _mm512_loadu_si512(row1 + i * 64);
    ty0[i] = nv12_luma_values<luma_black>(top, v, 0);
    ty1[i] = nv12_luma_values<luma_black>(bottom, v, 1);
    tuv[i] = nv12_chroma_values<chroma_black>(top, bottom, v);
  }
  _mm512_storeu_si512(y0, nv12_codes<Nv12Integer::luma_shift>(ty0, v));
  _mm512_storeu_si512(y1, nv12_codes<Nv12Integer::luma_shift>(ty1, v));
  _mm512_storeu_si512(uv, nv12_codes<Nv12Integer::chroma_shift>(tuv, v));
}

struct Avx512Nv12 {
  static constexpr std::uint32_t chunk = 64;  // pixels of a row per step: one 64-byte store per output row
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
