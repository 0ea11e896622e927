// The kernels on AVX2, eight lanes. Built with -mavx2 and used only where the processor has it.
// NV12 runs in integers where the stream's constants allow (detail/nv12_fixed.h): the same values
// as the AVX-512 VNNI kernel, formed with 16-bit multiply-adds, so a processor without AVX-512 keeps
// the integer speed. The samples next to a rounding boundary are redone with the float arithmetic.
#include <algorithm>
#include <cstring>

#include "stream-capture/detail/avx2_lanes.h"
#include "stream-capture/detail/compose_kernels.h"
#include "stream-capture/detail/compose_simd.inl"

namespace larkspool::stream_capture::detail {
namespace {

#define LARKSPOOL_VECTOR_INLINE [[gnu::always_inline]] inline

constexpr std::uint32_t chunk = 32;  // pixels of a row per step: one 32-byte store per output row

struct Vectors {
  // Luma weights split into 16-bit halves: (B, R) words take `*_br`, (G, A) words take `*_g`.
  __m256i luma_low_br, luma_low_g, luma_high_br, luma_high_g;
  __m256i luma_add[2], luma_floor[2], luma_ceiling[2], luma_window;
  bool luma_clamp[2];
  __m256i low_bytes, sum_shuffle, sum_weights;
  __m256i chroma_high_a, chroma_high_b, chroma_low_a, chroma_low_b, chroma_add, chroma_window;
  __m256i pack_order;

  Vectors(const Nv12Fixed& f, std::uint32_t pair) {
    // The VNNI kernel reads the digits as signed bytes; their sum is the weight both kernels use.
    std::int32_t weight[3];
    for (int c = 0; c < 3; ++c) {
      std::int64_t w = 0;
      for (int d = 0; d < 3; ++d) w = w * 256 + static_cast<std::int8_t>(f.luma_digits[d] >> (8 * c));
      weight[c] = static_cast<std::int32_t>(w);
    }
    auto low = [](std::int32_t w) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(w)); };
    auto high = [&](std::int32_t w) { return static_cast<std::int16_t>((w - low(w)) / 65536); };
    auto words = [](std::int16_t a, std::int16_t b) {
      return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(a) | std::uint32_t(std::uint16_t(b)) << 16));
    };
    luma_low_br = words(low(weight[0]), low(weight[2]));
    luma_low_g = words(low(weight[1]), 0);
    luma_high_br = words(high(weight[0]), high(weight[2]));
    luma_high_g = words(high(weight[1]), 0);
    for (int r = 0; r < 2; ++r) {
      std::uint32_t row = (pair * 2 + r) & 3;
      auto by_column = [](const std::int32_t (&a)[4]) { return _mm256_setr_epi32(a[0], a[1], a[2], a[3], a[0], a[1], a[2], a[3]); };
      std::int32_t add[4];
      for (int c = 0; c < 4; ++c)
        add[c] = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.luma_add[row][c]) +
                                           (static_cast<std::uint32_t>(f.luma_start) << 16));
      luma_add[r] = by_column(add);
      luma_floor[r] = by_column(f.luma_floor[row]);
      luma_ceiling[r] = by_column(f.luma_ceiling[row]);
      luma_clamp[r] = f.luma_clamp[row];
    }
    luma_window = _mm256_set1_epi32(static_cast<int>(f.luma_window));
    low_bytes = _mm256_set1_epi32(0x00FF00FF);
    // Within each 16 bytes (two blocks): B0 B1 G0 G1 R0 R1 A0 A1 per block, alpha weighted 0.
    sum_shuffle = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7, 8,
                                   12, 9, 13, 10, 14, 11, 15);
    sum_weights = _mm256_set1_epi64x(0x0000010101010101LL);
    chroma_high_a = _mm256_set1_epi64x(static_cast<long long>(f.chroma_high_a));
    chroma_high_b = _mm256_set1_epi64x(static_cast<long long>(f.chroma_high_b));
    chroma_low_a = _mm256_set1_epi64x(static_cast<long long>(f.chroma_low_a));
    chroma_low_b = _mm256_set1_epi64x(static_cast<long long>(f.chroma_low_b));
    const auto& c = f.chroma_add[pair & 3];
    chroma_add = _mm256_setr_epi32(c[0][0], c[0][1], c[1][0], c[1][1], c[2][0], c[2][1], c[3][0], c[3][1]);
    chroma_window = _mm256_set1_epi32(static_cast<int>(f.chroma_window));
    pack_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  }
};

// Eight pixels' luma values; `near` collects the lanes inside the window.
LARKSPOOL_VECTOR_INLINE __m256i luma_values(__m256i px, const Vectors& v, int row, __m256i& near) {
  __m256i br = _mm256_and_si256(px, v.low_bytes);
  __m256i ga = _mm256_srli_epi16(px, 8);
  __m256i low = _mm256_add_epi32(_mm256_madd_epi16(br, v.luma_low_br), _mm256_madd_epi16(ga, v.luma_low_g));
  __m256i high = _mm256_add_epi32(_mm256_madd_epi16(br, v.luma_high_br), _mm256_madd_epi16(ga, v.luma_high_g));
  __m256i a = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(high, 16), low), v.luma_add[row]);
  if (v.luma_clamp[row]) a = _mm256_min_epi32(_mm256_max_epi32(a, v.luma_floor[row]), v.luma_ceiling[row]);
  near = _mm256_or_si256(near, _mm256_cmpeq_epi32(_mm256_and_si256(a, v.luma_window), _mm256_setzero_si256()));
  return a;
}

// Four blocks' U and V values from eight pixels of each row.
LARKSPOOL_VECTOR_INLINE __m256i chroma_values(__m256i top, __m256i bottom, const Vectors& v, __m256i& near) {
  __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, v.sum_shuffle), v.sum_weights),
                                  _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, v.sum_shuffle), v.sum_weights));
  __m256i swapped = _mm256_shuffle_epi32(sums, _MM_SHUFFLE(2, 3, 0, 1));
  __m256i low = _mm256_add_epi32(_mm256_add_epi32(v.chroma_add, _mm256_madd_epi16(sums, v.chroma_low_a)),
                                 _mm256_madd_epi16(swapped, v.chroma_low_b));
  __m256i high = _mm256_add_epi32(_mm256_madd_epi16(sums, v.chroma_high_a), _mm256_madd_epi16(swapped, v.chroma_high_b));
  __m256i t = _mm256_add_epi32(_mm256_slli_epi32(high, 16), low);
  near = _mm256_or_si256(near, _mm256_cmpeq_epi32(_mm256_and_si256(t, v.chroma_window), _mm256_setzero_si256()));
  return t;
}

// Four vectors of values (unsigned) into 32 codes, saturated to bytes.
template <int shift>
LARKSPOOL_VECTOR_INLINE __m256i codes(const __m256i (&t)[4], const Vectors& v) {
  __m256i ab = _mm256_packus_epi32(_mm256_srli_epi32(t[0], shift), _mm256_srli_epi32(t[1], shift));
  __m256i cd = _mm256_packus_epi32(_mm256_srli_epi32(t[2], shift), _mm256_srli_epi32(t[3], shift));
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), v.pack_order);
}

LARKSPOOL_VECTOR_INLINE void load_chunk(const std::uint8_t* row, __m256i (&px)[4]) {
  for (int i = 0; i < 4; ++i) px[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i * 32));
}

// Per output row, whether any lane of the chunk is inside the window.
struct Near {
  bool y0, y1, uv;
};

// The same colours in the 32 pixels of both rows as `back` pixels before (alpha aside).
LARKSPOOL_VECTOR_INLINE bool repeats(const __m256i (&top)[4], const __m256i (&bottom)[4], const std::uint8_t* row0,
                                     const std::uint8_t* row1, std::uint32_t back) {
  __m256i differ = _mm256_setzero_si256();
  for (int i = 0; i < 4; ++i) {
    __m256i a = _mm256_xor_si256(top[i], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 - back * 4 + i * 32)));
    __m256i b =
        _mm256_xor_si256(bottom[i], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 - back * 4 + i * 32)));
    differ = _mm256_or_si256(differ, _mm256_or_si256(a, b));
  }
  return _mm256_testz_si256(differ, _mm256_set1_epi32(0x00FFFFFF)) != 0;
}

// The rows of a chunk with samples in the window, again with the float arithmetic. Flat colour puts
// its ties in every chunk of a row: a chunk that repeats the one before it takes its finished codes.
[[gnu::noinline]] void redo_near_boundaries(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t pair,
                                            std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv,
                                            const Nv12Constants& k, Near near, bool after_chunk) {
  using T = Avx2;
  __m256i top[4], bottom[4];
  load_chunk(row0, top);
  load_chunk(row1, bottom);
  if (after_chunk && repeats(top, bottom, row0, row1, chunk)) {
    if (near.y0) std::memcpy(y0, y0 - chunk, chunk);
    if (near.y1) std::memcpy(y1, y1 - chunk, chunk);
    if (near.uv) std::memcpy(uv, uv - chunk, chunk);
    return;
  }
  for (int r = 0; r < 2; ++r) {
    if (!(r == 0 ? near.y0 : near.y1)) continue;
    std::uint8_t* out = r == 0 ? y0 : y1;
    const auto& px = r == 0 ? top : bottom;
    const __m256 dither = T::dither_row(k.dither[(pair * 2 + r) & 3]);
    for (int i = 0; i < 4; i += 2)
      T::store_codes8(out + i * 8, nv12_luma_vec<T>(px[i], dither, k), nv12_luma_vec<T>(px[i + 1], dither, k));
  }
  if (!near.uv) return;
  const __m256 dither = T::dither_row(k.dither[pair & 3]);
  const __m256 quarter = T::set1(0.25f * inv255);
  for (int i = 0; i < 4; i += 2) {
    __m256i sb = T::pair_sum(T::add_i(T::channel0(top[i]), T::channel0(bottom[i])),
                             T::add_i(T::channel0(top[i + 1]), T::channel0(bottom[i + 1])));
    __m256i sg = T::pair_sum(T::add_i(T::channel1(top[i]), T::channel1(bottom[i])),
                             T::add_i(T::channel1(top[i + 1]), T::channel1(bottom[i + 1])));
    __m256i sr = T::pair_sum(T::add_i(T::channel2(top[i]), T::channel2(bottom[i])),
                             T::add_i(T::channel2(top[i + 1]), T::channel2(bottom[i + 1])));
    __m256 rf = T::mul(T::cvt(sr), quarter), gf = T::mul(T::cvt(sg), quarter), bf = T::mul(T::cvt(sb), quarter);
    __m256 d = T::andnot(T::zero_mask(T::or_i(T::or_i(sr, sg), sb)), dither);
    T::store_uv8(uv + i * 8, nv12_chroma_vec<T>(rf, gf, bf, d, k.u), nv12_chroma_vec<T>(rf, gf, bf, d, k.v));
  }
}

// 32 pixels of two rows; column 0 of the chunk is a multiple of 4 in the row.
template <int luma_shift, int chroma_shift>
LARKSPOOL_VECTOR_INLINE void nv12_chunk(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t pair,
                                        std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Vectors& v,
                                        const Nv12Constants& k, bool after_chunk) {
  __m256i top[4], bottom[4], ty0[4], ty1[4], tuv[4];
  __m256i near0 = _mm256_setzero_si256(), near1 = near0, near_uv = near0;
  load_chunk(row0, top);
  load_chunk(row1, bottom);
  for (int i = 0; i < 4; ++i) {
    ty0[i] = luma_values(top[i], v, 0, near0);
    ty1[i] = luma_values(bottom[i], v, 1, near1);
    tuv[i] = chroma_values(top[i], bottom[i], v, near_uv);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0), codes<luma_shift>(ty0, v));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1), codes<luma_shift>(ty1, v));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv), codes<chroma_shift>(tuv, v));
  if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(near0, near1), near_uv),
                          _mm256_set1_epi32(-1))) [[unlikely]] {
    Near near{!_mm256_testz_si256(near0, near0), !_mm256_testz_si256(near1, near1),
              !_mm256_testz_si256(near_uv, near_uv)};
    redo_near_boundaries(row0, row1, pair, y0, y1, uv, k, near, after_chunk);
  }
}

template <int luma_shift, int chroma_shift>
void nv12_rows(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
               std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k) {
  const Vectors v(k.fixed, pair);
  std::uint32_t x = 0;
  for (; x + chunk <= width; x += chunk)
    nv12_chunk<luma_shift, chroma_shift>(row0 + x * 4, row1 + x * 4, pair, y0 + x, y1 + x, uv + x, v, k, x > 0);
  if (x == width) return;
  // The last columns through a zero-padded chunk; x stays a multiple of 4, so the dither lines up.
  alignas(32) std::uint8_t in[2][chunk * 4] = {}, out[3][chunk];
  std::uint32_t rest = width - x;
  std::memcpy(in[0], row0 + x * 4, rest * 4);
  std::memcpy(in[1], row1 + x * 4, rest * 4);
  nv12_chunk<luma_shift, chroma_shift>(in[0], in[1], pair, out[0], out[1], out[2], v, k, false);
  std::memcpy(y0 + x, out[0], rest);
  std::memcpy(y1 + x, out[1], rest);
  std::memcpy(uv + x, out[2], rest / 2 * 2);
}

void nv12_pair_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
                    std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k) {
  const auto& f = k.fixed;
  if (!f.usable) return nv12_pair_simd<Avx2>(row0, row1, width, pair, y0, y1, uv, k);
  auto rows = f.luma_shift == 23 ? (f.chroma_shift == 24 ? nv12_rows<23, 24> : nv12_rows<23, 23>)
                                 : (f.chroma_shift == 24 ? nv12_rows<22, 24> : nv12_rows<22, 23>);
  rows(row0, row1, width, pair, y0, y1, uv, k);
}

#undef LARKSPOOL_VECTOR_INLINE

}  // namespace

const ComposeKernels* avx2_compose_kernels() {
  static const ComposeKernels kernels{"avx2", nv12_pair_avx2, p010_pair_simd<Avx2>, p010_bgra_pair_simd<Avx2>};
  static const bool usable = __builtin_cpu_supports("avx2");
  return usable ? &kernels : nullptr;
}

}  // namespace larkspool::stream_capture::detail
