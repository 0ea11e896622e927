// The scaler on AVX-512 (F and BW): thirty-two 16-bit lanes. Built with -mavx512f -mavx512bw; used
// only where the processor has them. The same integers as the reference loops.
#include <immintrin.h>

#include "stream-capture/detail/scale_kernels.h"

namespace larkspool::stream_capture::detail {
namespace {

constexpr std::uint32_t ahead = 1024;  // bytes of each source row read ahead

inline __m512i load(const void* p) { return _mm512_loadu_si512(p); }
inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m512i v) { _mm512_storeu_si512(p, v); }

// 64 bytes of `taps` rows into 64 wide values; taps known at compile time when above 0.
template <std::uint32_t fixed>
inline void vertical_chunk(const std::uint8_t* const* rows, const __m512i* w, std::uint32_t taps, std::uint32_t x,
                           std::uint16_t* wide) {
  __m512i lo = _mm512_set1_epi16(64), hi = lo;
  std::uint32_t n = fixed != 0 ? fixed : taps;
  for (std::uint32_t t = 0; t < n; ++t) {
    // Ahead of the hardware's own streams, which restart at every page.
    _mm_prefetch(reinterpret_cast<const char*>(rows[t] + x + ahead), _MM_HINT_T0);
    lo = _mm512_add_epi16(lo, _mm512_mullo_epi16(_mm512_cvtepu8_epi16(load256(rows[t] + x)), w[t]));
    hi = _mm512_add_epi16(hi, _mm512_mullo_epi16(_mm512_cvtepu8_epi16(load256(rows[t] + x + 32)), w[t]));
  }
  store(wide + x, _mm512_srli_epi16(lo, 7));
  store(wide + x + 32, _mm512_srli_epi16(hi, 7));
}

template <std::uint32_t fixed>
void vertical_rows(const std::uint8_t* const* rows, const std::uint16_t* weights, std::uint32_t taps,
                   std::uint32_t bytes, std::uint16_t* wide) {
  constexpr std::uint32_t most = 16;
  if (fixed == 0 && taps > most) return scale_vertical_scalar(rows, weights, taps, 0, bytes, wide);
  __m512i w[fixed != 0 ? fixed : most];
  for (std::uint32_t t = 0; t < (fixed != 0 ? fixed : taps); ++t) w[t] = _mm512_set1_epi16(short(weights[t]));
  std::uint32_t x = 0;
  for (; x + 64 <= bytes; x += 64) vertical_chunk<fixed>(rows, w, taps, x, wide);
  scale_vertical_scalar(rows, weights, taps, x, bytes, wide);
}

void vertical(const std::uint8_t* const* rows, const std::uint16_t* weights, std::uint32_t taps, std::uint32_t bytes,
              std::uint16_t* wide) {
  switch (taps) {
    case 1: return vertical_rows<1>(rows, weights, taps, bytes, wide);
    case 2: return vertical_rows<2>(rows, weights, taps, bytes, wide);
    case 3: return vertical_rows<3>(rows, weights, taps, bytes, wide);
    default: return vertical_rows<0>(rows, weights, taps, bytes, wide);
  }
}

// Sixteen outputs a step, four to a register (one a lane): each output's pair of wide pixels times
// its weights, the halves of each lane added, the codes put back in order.
void horizontal_loads(const std::uint16_t* wide, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                      std::uint8_t* out) {
  const __m512i round = _mm512_set1_epi16(128);
  // Output j ends up in lane j % 4, at dword j / 4 of it.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  std::uint32_t i = from;
  for (; i + 16 <= to; i += 16) {
    __m512i acc[4] = {};
    const std::uint32_t* first = &h.first[i];
    for (std::uint32_t p = 0; p < h.pairs; ++p) {
      const std::uint16_t* w = &h.weights[(std::size_t(p) * h.outputs + i) * 8];
      for (int k = 0; k < 4; ++k) {
        auto at = [&](int o) { return load128(wide + (std::size_t(first[4 * k + o]) + 2 * p) * 4); };
        __m512i px = _mm512_castsi128_si512(at(0));
        px = _mm512_inserti32x4(px, at(1), 1);
        px = _mm512_inserti32x4(px, at(2), 2);
        px = _mm512_inserti32x4(px, at(3), 3);
        acc[k] = _mm512_add_epi16(acc[k], _mm512_mullo_epi16(px, load(w + k * 32)));
      }
    }
    // Lane l: [o(l) o(4+l)] and [o(8+l) o(12+l)]
    __m512i a = _mm512_add_epi16(_mm512_unpacklo_epi64(acc[0], acc[1]), _mm512_unpackhi_epi64(acc[0], acc[1]));
    __m512i b = _mm512_add_epi16(_mm512_unpacklo_epi64(acc[2], acc[3]), _mm512_unpackhi_epi64(acc[2], acc[3]));
    a = _mm512_srli_epi16(_mm512_add_epi16(a, round), 8);
    b = _mm512_srli_epi16(_mm512_add_epi16(b, round), 8);
    store(out + i * 4, _mm512_permutexvar_epi32(order, _mm512_packus_epi16(a, b)));
  }
  scale_horizontal_scalar(wide, h, i, to, out);
}

// Sixteen outputs a step as above, each group of four outputs' pixels permuted out of the 16 wide
// pixels from the group's first; `fixed` pairs when above 0.
template <std::uint32_t fixed>
[[gnu::always_inline]] inline __m512i window_group(const std::uint16_t* wide, const HorizontalTaps& h, std::uint32_t i,
                                                   int k) {
  const std::uint16_t* base = wide + std::size_t(h.first[i + 4 * k]) * 4;
  __m512i low = load(base), high = load(base + 32);
  __m512i places = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&h.window[(i / 4 + k) * 8])));
  const std::uint16_t* w = &h.weights[std::size_t(i + 4 * k) * 8];
  const std::size_t pair_stride = std::size_t(h.outputs) * 8;
  __m512i acc = _mm512_mullo_epi16(_mm512_permutex2var_epi64(low, places, high), load(w));
  std::uint32_t pairs = fixed != 0 ? fixed : h.pairs;
  for (std::uint32_t p = 1; p < pairs; ++p) {
    places = _mm512_add_epi64(places, _mm512_set1_epi64(2));
    __m512i px = _mm512_permutex2var_epi64(low, places, high);
    acc = _mm512_add_epi16(acc, _mm512_mullo_epi16(px, load(w + p * pair_stride)));
  }
  return acc;
}

template <std::uint32_t fixed>
void horizontal_window(const std::uint16_t* wide, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                       std::uint8_t* out) {
  const __m512i round = _mm512_set1_epi16(128);
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  std::uint32_t i = from;
  for (; i + 16 <= to; i += 16) {
    __m512i acc0 = window_group<fixed>(wide, h, i, 0), acc1 = window_group<fixed>(wide, h, i, 1);
    __m512i acc2 = window_group<fixed>(wide, h, i, 2), acc3 = window_group<fixed>(wide, h, i, 3);
    __m512i a = _mm512_add_epi16(_mm512_unpacklo_epi64(acc0, acc1), _mm512_unpackhi_epi64(acc0, acc1));
    __m512i b = _mm512_add_epi16(_mm512_unpacklo_epi64(acc2, acc3), _mm512_unpackhi_epi64(acc2, acc3));
    a = _mm512_srli_epi16(_mm512_add_epi16(a, round), 8);
    b = _mm512_srli_epi16(_mm512_add_epi16(b, round), 8);
    store(out + i * 4, _mm512_permutexvar_epi32(order, _mm512_packus_epi16(a, b)));
  }
  scale_horizontal_scalar(wide, h, i, to, out);
}

void horizontal(const std::uint16_t* wide, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                std::uint8_t* out) {
  if (h.window.empty()) return horizontal_loads(wide, h, from, to, out);
  switch (h.pairs) {
    case 1: return horizontal_window<1>(wide, h, from, to, out);
    case 2: return horizontal_window<2>(wide, h, from, to, out);
    default: return horizontal_window<0>(wide, h, from, to, out);
  }
}

// Sixteen outputs a step: pixel pairs laid channel by channel, summed by a multiply-add with ones.
void box2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint8_t* out) {
  const __m512i pairs = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  const __m512i ones = _mm512_set1_epi8(1), two = _mm512_set1_epi16(2);
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  auto sums = [&](const std::uint8_t* top, const std::uint8_t* bottom) {
    __m512i a = _mm512_maddubs_epi16(_mm512_shuffle_epi8(load(top), pairs), ones);
    __m512i b = _mm512_maddubs_epi16(_mm512_shuffle_epi8(load(bottom), pairs), ones);
    return _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(a, b), two), 2);
  };
  std::uint32_t i = 0;
  for (; i + 16 <= width; i += 16) {
    std::size_t x = std::size_t(i) * 8;
    for (std::size_t at : {x + ahead, x + ahead + 64}) {
      _mm_prefetch(reinterpret_cast<const char*>(row0 + at), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(row1 + at), _MM_HINT_T0);
    }
    __m512i packed = _mm512_packus_epi16(sums(row0 + x, row1 + x), sums(row0 + x + 64, row1 + x + 64));
    store(out + i * 4, _mm512_permutexvar_epi64(order, packed));
  }
  scale_box2_scalar(row0, row1, i, width, out);
}

}  // namespace

const ScaleKernels& avx512_scale_kernels() {
  // Enlarging rows, AVX2's kernels (a permute of eight source pixels, half-line stores) measured
  // faster on Zen 5 than this width's.
  static const ScaleKernels kernels{vertical,
                                    horizontal,
                                    box2,
                                    avx2_scale_kernels().columns_wide,
                                    avx2_scale_kernels().rows_narrow,
                                    avx2_scale_kernels().plane_wide};
  return kernels;
}

}  // namespace larkspool::stream_capture::detail
