// NV12 on AVX-512 with VNNI: the integer form of the scalar arithmetic (detail/nv12_fixed.h).
// A pixel's luma is one 32-bit dot product of its bytes with three base-256 digit sets; a 2 x 2
// block's chroma, a dot product of its channel sums with two base-65536 halves. Where a sample
// lands in the window next to a rounding boundary, its row's (or its blocks') sixteen-lane group
// is redone with the float kernel's arithmetic. P010 stays on the AVX-512 float kernel.
// Built with -mavx512f -mavx512bw -mavx512vnni -mavx512vbmi2 -mprfchw.
#include <x86intrin.h>  // _m_prefetchw: clang declares it here only, not in immintrin.h

#include <algorithm>
#include <cstring>

#include "stream-capture/detail/avx512_lanes.h"
#include "stream-capture/detail/compose_kernels.h"
#include "stream-capture/detail/compose_simd.inl"

namespace larkspool::stream_capture::detail {
namespace {

#define LARKSPOOL_VECTOR_INLINE [[gnu::always_inline]] inline

constexpr std::uint32_t chunk = 64;  // pixels of a row per step: one 64-byte store per output row
constexpr std::uint32_t ahead = 512;  // bytes of each source row read ahead

struct Vectors {
  __m512i luma_start, luma_digits[3], luma_window, luma_scale;
  // The two rows: the add above its low byte, the low byte on top; floor and ceiling.
  __m512i luma_add[2], luma_fine[2], luma_floor[2], luma_ceiling[2];
  bool luma_clamp[2];
  __m512i sum_shuffle, sum_weights;
  __m512i chroma_high_a, chroma_high_b, chroma_low_a, chroma_low_b, chroma_add, chroma_window;
  __m512i pack_order;

  Vectors(const Nv12Fixed& f, std::uint32_t pair) {
    luma_start = _mm512_set1_epi32(f.luma_start);
    for (int d = 0; d < 3; ++d) luma_digits[d] = _mm512_set1_epi32(static_cast<int>(f.luma_digits[d]));
    luma_window = _mm512_set1_epi32(static_cast<int>(f.luma_window));
    luma_scale = _mm512_set1_epi32(256);  // words 256, 0: the first digit's sum times 256
    for (int r = 0; r < 2; ++r) {
      std::uint32_t row = (pair * 2 + r) & 3;
      auto by_column = [](const std::int32_t (&a)[4]) {
        return _mm512_broadcast_i32x4(_mm_setr_epi32(a[0], a[1], a[2], a[3]));
      };
      __m512i add = by_column(f.luma_add[row]);
      luma_add[r] = _mm512_srai_epi32(add, 8);
      luma_fine[r] = _mm512_slli_epi32(add, 24);
      luma_floor[r] = by_column(f.luma_floor[row]);
      luma_ceiling[r] = by_column(f.luma_ceiling[row]);
      luma_clamp[r] = f.luma_clamp[row];
    }
    // Within each 16 bytes (two blocks): B0 B1 G0 G1 R0 R1 A0 A1 per block, alpha weighted 0.
    sum_shuffle = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
    sum_weights = _mm512_set1_epi64(0x0000010101010101LL);
    chroma_high_a = _mm512_set1_epi64(static_cast<long long>(f.chroma_high_a));
    chroma_high_b = _mm512_set1_epi64(static_cast<long long>(f.chroma_high_b));
    chroma_low_a = _mm512_set1_epi64(static_cast<long long>(f.chroma_low_a));
    chroma_low_b = _mm512_set1_epi64(static_cast<long long>(f.chroma_low_b));
    const auto& c = f.chroma_add[pair & 3];
    chroma_add = _mm512_setr_epi32(c[0][0], c[0][1], c[1][0], c[1][1], c[2][0], c[2][1], c[3][0], c[3][1], c[0][0],
                                   c[0][1], c[1][0], c[1][1], c[2][0], c[2][1], c[3][0], c[3][1]);
    chroma_window = _mm512_set1_epi32(static_cast<int>(f.chroma_window));
    pack_order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  }
};

// Sixteen pixels' luma values; `clear` keeps the lanes that are clear of the window.
LARKSPOOL_VECTOR_INLINE __m512i luma_values(__m512i px, const Vectors& v, int row, __mmask16& clear) {
  __m512i a = _mm512_dpbusd_epi32(v.luma_start, px, v.luma_digits[0]);
  a = _mm512_dpwssd_epi32(v.luma_add[row], a, v.luma_scale);
  a = _mm512_dpbusd_epi32(a, px, v.luma_digits[1]);
  a = _mm512_shldi_epi32(a, v.luma_fine[row], 8);
  a = _mm512_dpbusd_epi32(a, px, v.luma_digits[2]);
  if (v.luma_clamp[row]) a = _mm512_min_epi32(_mm512_max_epi32(a, v.luma_floor[row]), v.luma_ceiling[row]);
  clear = _mm512_mask_test_epi32_mask(clear, a, v.luma_window);
  return a;
}

// Eight blocks' U and V values from sixteen pixels of each row.
LARKSPOOL_VECTOR_INLINE __m512i chroma_values(__m512i top, __m512i bottom, const Vectors& v, __mmask16& clear) {
  __m512i sums = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(top, v.sum_shuffle), v.sum_weights),
                                  _mm512_maddubs_epi16(_mm512_shuffle_epi8(bottom, v.sum_shuffle), v.sum_weights));
  __m512i swapped = _mm512_shuffle_epi32(sums, _MM_PERM_CDAB);
  __m512i low = _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(v.chroma_add, sums, v.chroma_low_a), swapped, v.chroma_low_b);
  __m512i high = _mm512_dpwssd_epi32(_mm512_madd_epi16(sums, v.chroma_high_a), swapped, v.chroma_high_b);
  __m512i t = _mm512_add_epi32(_mm512_slli_epi32(high, 16), low);
  clear = _mm512_mask_test_epi32_mask(clear, t, v.chroma_window);
  return t;
}

// Four vectors of values (unsigned) into 64 codes, saturated to bytes.
template <int shift>
LARKSPOOL_VECTOR_INLINE __m512i codes(const __m512i (&t)[4], const Vectors& v) {
  __m512i ab = _mm512_packus_epi32(_mm512_srli_epi32(t[0], shift), _mm512_srli_epi32(t[1], shift));
  __m512i cd = _mm512_packus_epi32(_mm512_srli_epi32(t[2], shift), _mm512_srli_epi32(t[3], shift));
  return _mm512_permutexvar_epi32(v.pack_order, _mm512_packus_epi16(ab, cd));
}

struct ChunkValues {
  __m512i y0[4], y1[4], uv[4];
};

// Per output row, the lanes of all four vectors clear of the window so far.
struct Clear {
  __mmask16 y0 = 0xFFFF, y1 = 0xFFFF, uv = 0xFFFF;
};

LARKSPOOL_VECTOR_INLINE void load_chunk(const std::uint8_t* row, __m512i (&px)[4]) {
  for (int i = 0; i < 4; ++i) px[i] = _mm512_loadu_si512(row + i * 64);
}

// The values of 64 pixels of two rows.
LARKSPOOL_VECTOR_INLINE ChunkValues chunk_values(const std::uint8_t* row0, const std::uint8_t* row1, const Vectors& v,
                                                 Clear& clear) {
  ChunkValues t;
  __m512i top[4], bottom[4];
  load_chunk(row0, top);
  load_chunk(row1, bottom);
  for (int i = 0; i < 4; ++i) {
    t.y0[i] = luma_values(top[i], v, 0, clear.y0);
    t.y1[i] = luma_values(bottom[i], v, 1, clear.y1);
    t.uv[i] = chroma_values(top[i], bottom[i], v, clear.uv);
  }
  return t;
}

// The same colours in the 64 pixels of both rows as `back` pixels before (alpha aside).
LARKSPOOL_VECTOR_INLINE bool repeats(const __m512i (&top)[4], const __m512i (&bottom)[4], const std::uint8_t* row0,
                                     const std::uint8_t* row1, std::uint32_t back) {
  const __m512i colour = _mm512_set1_epi32(0x00FFFFFF);
  __mmask16 same = 0xFFFF;
  for (int i = 0; i < 4; ++i) {
    __m512i a = _mm512_xor_si512(top[i], _mm512_loadu_si512(row0 - back * 4 + i * 64));
    __m512i b = _mm512_xor_si512(bottom[i], _mm512_loadu_si512(row1 - back * 4 + i * 64));
    same = _mm512_mask_testn_epi32_mask(same, _mm512_or_si512(a, b), colour);
  }
  return same == 0xFFFF;
}

// The groups of a chunk with samples in the window, again with the float arithmetic: for each
// output row, its four luma vectors; for the chroma row, its four vectors of eight blocks. Flat
// colour puts its ties in every chunk of a row: a chunk that repeats the one before it (same
// pixels, same dither positions) takes its finished codes instead.
[[gnu::noinline]] void redo_near_boundaries(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t pair,
                                            std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv,
                                            const Nv12Constants& k, Clear clear, bool after_chunk) {
  using T = Avx512;
  __m512i top[4], bottom[4];
  load_chunk(row0, top);
  load_chunk(row1, bottom);
  if (after_chunk && repeats(top, bottom, row0, row1, chunk)) {
    if (clear.y0 != 0xFFFF) std::memcpy(y0, y0 - chunk, chunk);
    if (clear.y1 != 0xFFFF) std::memcpy(y1, y1 - chunk, chunk);
    if (clear.uv != 0xFFFF) std::memcpy(uv, uv - chunk, chunk);
    return;
  }
  for (int r = 0; r < 2; ++r) {
    if ((r == 0 ? clear.y0 : clear.y1) == 0xFFFF) continue;
    std::uint8_t* out = r == 0 ? y0 : y1;
    const __m512 dither = T::dither_row(k.dither[(pair * 2 + r) & 3]);
    for (int i = 0; i < 4; ++i) {
      __m512i codes = nv12_luma_vec<T>(r == 0 ? top[i] : bottom[i], dither, k);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 16),
                       _mm512_cvtusepi32_epi8(_mm512_max_epi32(codes, _mm512_setzero_si512())));
    }
  }
  if (clear.uv == 0xFFFF) return;
  const __m512 dither = T::dither_row(k.dither[pair & 3]);
  const __m512 quarter = T::set1(0.25f * inv255);
  for (int i = 0; i < 4; i += 2) {
    // Sixteen blocks, their sums formed as the float kernel forms them.
    __m512i sb = T::pair_sum(T::add_i(T::channel0(top[i]), T::channel0(bottom[i])),
                             T::add_i(T::channel0(top[i + 1]), T::channel0(bottom[i + 1])));
    __m512i sg = T::pair_sum(T::add_i(T::channel1(top[i]), T::channel1(bottom[i])),
                             T::add_i(T::channel1(top[i + 1]), T::channel1(bottom[i + 1])));
    __m512i sr = T::pair_sum(T::add_i(T::channel2(top[i]), T::channel2(bottom[i])),
                             T::add_i(T::channel2(top[i + 1]), T::channel2(bottom[i + 1])));
    __m512 rf = T::mul(T::cvt(sr), quarter), gf = T::mul(T::cvt(sg), quarter), bf = T::mul(T::cvt(sb), quarter);
    __m512 d = T::andnot(T::zero_mask(T::or_i(T::or_i(sr, sg), sb)), dither);
    T::store_uv8(uv + i * 16, nv12_chroma_vec<T>(rf, gf, bf, d, k.u), nv12_chroma_vec<T>(rf, gf, bf, d, k.v));
  }
}

// 64 pixels of two rows; column 0 of the chunk is a multiple of 4 in the row. `rows_go_on`: the
// rows (and the outputs) continue past the chunk, worth reading ahead.
template <int luma_shift, int chroma_shift, bool rows_go_on>
LARKSPOOL_VECTOR_INLINE void nv12_chunk(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t pair,
                                        std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Vectors& v,
                                        const Nv12Constants& k, bool after_chunk) {
  if constexpr (rows_go_on) {
    // Ahead of the hardware's own streams, which restart at every page; the output lines are
    // asked for in the state a write needs.
    for (int i = 0; i < 4; ++i) {
      _mm_prefetch(reinterpret_cast<const char*>(row0 + ahead + i * 64), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(row1 + ahead + i * 64), _MM_HINT_T0);
    }
    _m_prefetchw(y0 + ahead);
    _m_prefetchw(y1 + ahead);
    _m_prefetchw(uv + ahead);
  }
  Clear clear;
  const ChunkValues t = chunk_values(row0, row1, v, clear);
  _mm512_storeu_si512(y0, codes<luma_shift>(t.y0, v));
  _mm512_storeu_si512(y1, codes<luma_shift>(t.y1, v));
  _mm512_storeu_si512(uv, codes<chroma_shift>(t.uv, v));
  if ((clear.y0 & clear.y1 & clear.uv) != 0xFFFF) [[unlikely]]
    redo_near_boundaries(row0, row1, pair, y0, y1, uv, k, clear, after_chunk);
}

template <int luma_shift, int chroma_shift>
void nv12_rows(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
               std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k) {
  const Vectors v(k.fixed, pair);
  std::uint32_t x = 0;
  for (; x + chunk <= width; x += chunk)
    nv12_chunk<luma_shift, chroma_shift, true>(row0 + x * 4, row1 + x * 4, pair, y0 + x, y1 + x, uv + x, v, k, x > 0);
  if (x == width) return;
  // The last columns through a zero-padded chunk; x stays a multiple of 4, so the dither lines up.
  alignas(64) std::uint8_t in[2][chunk * 4] = {}, out[3][chunk];
  std::uint32_t rest = width - x;
  std::memcpy(in[0], row0 + x * 4, rest * 4);
  std::memcpy(in[1], row1 + x * 4, rest * 4);
  nv12_chunk<luma_shift, chroma_shift, false>(in[0], in[1], pair, out[0], out[1], out[2], v, k, false);
  std::memcpy(y0 + x, out[0], rest);
  std::memcpy(y1 + x, out[1], rest);
  std::memcpy(uv + x, out[2], rest / 2 * 2);
}

void nv12_pair_vnni(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
                    std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k) {
  const auto& f = k.fixed;
  if (!f.usable) return avx512_compose_kernels()->nv12_pair(row0, row1, width, pair, y0, y1, uv, k);
  auto rows = f.luma_shift == 23 ? (f.chroma_shift == 24 ? nv12_rows<23, 24> : nv12_rows<23, 23>)
                                 : (f.chroma_shift == 24 ? nv12_rows<22, 24> : nv12_rows<22, 23>);
  rows(row0, row1, width, pair, y0, y1, uv, k);
}

#undef LARKSPOOL_VECTOR_INLINE

}  // namespace

const ComposeKernels* avx512_vnni_compose_kernels() {
  static const ComposeKernels* kernels = []() -> const ComposeKernels* {
    const auto* avx512 = avx512_compose_kernels();
    if (avx512 == nullptr || !__builtin_cpu_supports("avx512vnni") || !__builtin_cpu_supports("avx512vbmi2"))
      return nullptr;
    static const ComposeKernels set{"avx512-vnni", nv12_pair_vnni, avx512->p010_pair, avx512->p010_bgra_pair};
    return &set;
  }();
  return kernels;
}

}  // namespace larkspool::stream_capture::detail
