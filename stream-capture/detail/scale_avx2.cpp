// The scaler on AVX2: sixteen 16-bit lanes. Built with -mavx2; used only where the processor has
// it. The same integers as the reference loops.
#include <immintrin.h>

#include "stream-capture/detail/scale_kernels.h"

namespace larkspool::stream_capture::detail {
namespace {

constexpr std::uint32_t ahead = 1024;  // bytes of each source row read ahead
// Bytes of a shrunk output row asked for ahead of its stores: each half-line store would otherwise
// wait for its line to be read.
constexpr std::uint32_t out_ahead = 512;

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// 32 bytes of `taps` rows into 32 wide values; taps known at compile time when above 0.
template <std::uint32_t fixed>
inline void vertical_chunk(const std::uint8_t* const* rows, const __m256i* w, std::uint32_t taps, std::uint32_t x,
                           std::uint16_t* wide) {
  __m256i lo = _mm256_set1_epi16(64), hi = lo;
  std::uint32_t n = fixed != 0 ? fixed : taps;
  for (std::uint32_t t = 0; t < n; ++t) {
    // Ahead of the hardware's own streams, which restart at every page.
    _mm_prefetch(reinterpret_cast<const char*>(rows[t] + x + ahead), _MM_HINT_T0);
    lo = _mm256_add_epi16(lo, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(load128(rows[t] + x)), w[t]));
    hi = _mm256_add_epi16(hi, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(load128(rows[t] + x + 16)), w[t]));
  }
  store(wide + x, _mm256_srli_epi16(lo, 7));
  store(wide + x + 16, _mm256_srli_epi16(hi, 7));
}

template <std::uint32_t fixed>
void vertical_rows(const std::uint8_t* const* rows, const std::uint16_t* weights, std::uint32_t taps,
                   std::uint32_t bytes, std::uint16_t* wide) {
  constexpr std::uint32_t most = 16;
  if (fixed == 0 && taps > most) return scale_vertical_scalar(rows, weights, taps, 0, bytes, wide);
  __m256i w[fixed != 0 ? fixed : most];
  for (std::uint32_t t = 0; t < (fixed != 0 ? fixed : taps); ++t) w[t] = _mm256_set1_epi16(short(weights[t]));
  std::uint32_t x = 0;
  for (; x + 32 <= bytes; x += 32) vertical_chunk<fixed>(rows, w, taps, x, wide);
  scale_vertical_scalar(rows, weights, taps, x, bytes, wide);
}

// Two rows of weights below 256: each byte pair multiplied-added in one step, the pixels less 128
// making the signed side (the sum comes back with the rounding, as across in columns_wide_bytes).
void vertical_two_bytes(const std::uint8_t* row0, const std::uint8_t* row1, std::uint16_t w0, std::uint16_t w1,
                        std::uint32_t bytes, std::uint16_t* wide) {
  const __m256i flip = _mm256_set1_epi8(char(0x80)), round = _mm256_set1_epi16(short(128 * 256 + 64));
  const __m256i w = _mm256_set1_epi16(short(w0 | (w1 << 8)));
  std::uint32_t x = 0;
  for (; x + 32 <= bytes; x += 32) {
    _mm_prefetch(reinterpret_cast<const char*>(row0 + x + ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(row1 + x + ahead), _MM_HINT_T0);
    // Quarters 0, 2 | 1, 3: the low unpack then holds bytes 0 to 15 in order, the high 16 to 31.
    __m256i a = _mm256_permute4x64_epi64(_mm256_xor_si256(load(row0 + x), flip), _MM_SHUFFLE(3, 1, 2, 0));
    __m256i b = _mm256_permute4x64_epi64(_mm256_xor_si256(load(row1 + x), flip), _MM_SHUFFLE(3, 1, 2, 0));
    __m256i lo = _mm256_maddubs_epi16(w, _mm256_unpacklo_epi8(a, b));
    __m256i hi = _mm256_maddubs_epi16(w, _mm256_unpackhi_epi8(a, b));
    store(wide + x, _mm256_srli_epi16(_mm256_add_epi16(lo, round), 7));
    store(wide + x + 16, _mm256_srli_epi16(_mm256_add_epi16(hi, round), 7));
  }
  const std::uint8_t* rows[2] = {row0, row1};
  const std::uint16_t pair[2] = {w0, w1};
  scale_vertical_scalar(rows, pair, 2, x, bytes, wide);
}

void vertical(const std::uint8_t* const* rows, const std::uint16_t* weights, std::uint32_t taps, std::uint32_t bytes,
              std::uint16_t* wide) {
  switch (taps) {
    case 1: return vertical_rows<1>(rows, weights, taps, bytes, wide);
    case 2:
      if (weights[0] < 256 && weights[1] < 256)
        return vertical_two_bytes(rows[0], rows[1], weights[0], weights[1], bytes, wide);
      return vertical_rows<2>(rows, weights, taps, bytes, wide);
    case 3: return vertical_rows<3>(rows, weights, taps, bytes, wide);
    default: return vertical_rows<0>(rows, weights, taps, bytes, wide);
  }
}

// One pair: sixteen outputs a step, as below with no loop over pairs.
void horizontal_one_pair(const std::uint16_t* wide, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                         std::uint8_t* out) {
  const __m256i round = _mm256_set1_epi16(128);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Pointers stepped with the outputs, so each output's loads are at fixed offsets from them.
  const std::uint32_t* first = h.first.data() + from;
  const std::uint16_t* weights = h.weights.data() + std::size_t(from) * 8;
  std::uint8_t* at = out + std::size_t(from) * 4;
  auto pair = [&](int o) {
    return _mm256_mullo_epi16(
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(wide + std::size_t(first[o + 1]) * 4),
                            reinterpret_cast<const __m128i*>(wide + std::size_t(first[o]) * 4)),
        load(weights + o * 8));
  };
  auto eight = [&](int i) {
    __m256i acc0 = pair(i), acc1 = pair(i + 2), acc2 = pair(i + 4), acc3 = pair(i + 6);
    // [o0 o2 | o1 o3] and [o4 o6 | o5 o7]
    __m256i a = _mm256_add_epi16(_mm256_unpacklo_epi64(acc0, acc1), _mm256_unpackhi_epi64(acc0, acc1));
    __m256i b = _mm256_add_epi16(_mm256_unpacklo_epi64(acc2, acc3), _mm256_unpackhi_epi64(acc2, acc3));
    a = _mm256_srli_epi16(_mm256_add_epi16(a, round), 8);
    b = _mm256_srli_epi16(_mm256_add_epi16(b, round), 8);
    store(at + i * 4, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order));
  };
  std::uint32_t i = from;
  for (; i + 16 <= to; i += 16, first += 16, weights += 16 * 8, at += 16 * 4) {
    eight(0);
    eight(8);
  }
  scale_horizontal_scalar(wide, h, i, to, out);
}

// Eight outputs a step, two to a register (one a lane): each output's pair of wide pixels times
// its weights, the halves of each lane added, the codes put back in order.
void horizontal(const std::uint16_t* wide, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                std::uint8_t* out) {
  if (h.pairs == 1) return horizontal_one_pair(wide, h, from, to, out);
  const __m256i round = _mm256_set1_epi16(128);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::uint32_t i = from;
  for (; i + 8 <= to; i += 8) {
    __m256i acc[4] = {};
    const std::uint32_t* first = &h.first[i];
    for (std::uint32_t p = 0; p < h.pairs; ++p) {
      const std::uint16_t* w = &h.weights[(std::size_t(p) * h.outputs + i) * 8];
      for (int k = 0; k < 4; ++k) {
        __m256i px = _mm256_loadu2_m128i(
            reinterpret_cast<const __m128i*>(wide + (std::size_t(first[2 * k + 1]) + 2 * p) * 4),
            reinterpret_cast<const __m128i*>(wide + (std::size_t(first[2 * k]) + 2 * p) * 4));
        acc[k] = _mm256_add_epi16(acc[k], _mm256_mullo_epi16(px, load(w + k * 16)));
      }
    }
    // [o0 o2 | o1 o3] and [o4 o6 | o5 o7]
    __m256i a = _mm256_add_epi16(_mm256_unpacklo_epi64(acc[0], acc[1]), _mm256_unpackhi_epi64(acc[0], acc[1]));
    __m256i b = _mm256_add_epi16(_mm256_unpacklo_epi64(acc[2], acc[3]), _mm256_unpackhi_epi64(acc[2], acc[3]));
    a = _mm256_srli_epi16(_mm256_add_epi16(a, round), 8);
    b = _mm256_srli_epi16(_mm256_add_epi16(b, round), 8);
    _mm_prefetch(reinterpret_cast<const char*>(out + i * 4 + out_ahead), _MM_HINT_ET0);
    store(out + i * 4, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order));
  }
  scale_horizontal_scalar(wide, h, i, to, out);
}

// Eight outputs a step: pixel pairs laid channel by channel, summed by a multiply-add with ones.
void box2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint8_t* out) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7,
                                         8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
  auto sums = [&](const std::uint8_t* top, const std::uint8_t* bottom) {
    __m256i a = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load(top), pairs), ones);
    __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load(bottom), pairs), ones);
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(a, b), two), 2);
  };
  auto eight = [&](const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* at) {
    _mm_prefetch(reinterpret_cast<const char*>(top + ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(bottom + ahead), _MM_HINT_T0);
    __m256i packed = _mm256_packus_epi16(sums(top, bottom), sums(top + 32, bottom + 32));
    store(at, _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
  };
  const std::uint8_t *top = row0, *bottom = row1;
  std::uint8_t* at = out;
  std::uint32_t i = 0;
  for (; i + 16 <= width; i += 16, top += 128, bottom += 128, at += 64) {
    eight(top, bottom, at);
    eight(top + 64, bottom + 64, at + 32);
  }
  if (i + 8 <= width) {
    eight(top, bottom, at);
    i += 8;
  }
  scale_box2_scalar(row0, row1, i, width, out);
}

// Eight outputs a step, two to a register, each from its pixel pairs widened to 16 bits.
// Eight outputs a step where each four outputs' pixels lie within the eight source pixels from
// their first: one permute of those 32 bytes brings the four outputs' pixel pairs, widened two
// outputs to a register.
template <std::uint32_t fixed>
void columns_wide_window(const std::uint8_t* row, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                         std::uint16_t* wide) {
  const __m256i round = _mm256_set1_epi16(64), two = _mm256_set1_epi32(2);
  const std::size_t pair_stride = std::size_t(h.outputs) * 8;
  const std::uint32_t pairs = fixed != 0 ? fixed : h.pairs;
  std::uint32_t i = from;
  for (; i + 8 <= to; i += 8) {
    __m256i acc[4];
    const std::uint16_t* w = &h.weights[std::size_t(i) * 8];
    for (int g = 0; g < 2; ++g) {
      __m256i window = load(row + std::size_t(h.first[i + 4 * g]) * 4);
      __m256i places = _mm256_cvtepu8_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&h.window[(i / 4 + g) * 8])));
      __m256i px = _mm256_permutevar8x32_epi32(window, places);
      acc[2 * g] = _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(px)), load(w + 2 * g * 16));
      acc[2 * g + 1] = _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(px, 1)),
                                          load(w + (2 * g + 1) * 16));
      for (std::uint32_t p = 1; p < pairs; ++p) {
        places = _mm256_add_epi32(places, two);
        px = _mm256_permutevar8x32_epi32(window, places);
        const std::uint16_t* wp = w + p * pair_stride;
        acc[2 * g] = _mm256_add_epi16(
            acc[2 * g], _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(px)), load(wp + 2 * g * 16)));
        acc[2 * g + 1] = _mm256_add_epi16(
            acc[2 * g + 1],
            _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(px, 1)), load(wp + (2 * g + 1) * 16)));
      }
    }
    // [o0 o2 | o1 o3] and [o4 o6 | o5 o7]
    __m256i a = _mm256_add_epi16(_mm256_unpacklo_epi64(acc[0], acc[1]), _mm256_unpackhi_epi64(acc[0], acc[1]));
    __m256i b = _mm256_add_epi16(_mm256_unpacklo_epi64(acc[2], acc[3]), _mm256_unpackhi_epi64(acc[2], acc[3]));
    a = _mm256_srli_epi16(_mm256_add_epi16(a, round), 7);
    b = _mm256_srli_epi16(_mm256_add_epi16(b, round), 7);
    store(wide + i * 4, _mm256_permute4x64_epi64(a, _MM_SHUFFLE(3, 1, 2, 0)));
    store(wide + i * 4 + 16, _mm256_permute4x64_epi64(b, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  scale_columns_wide_scalar(row, h, i, to, wide);
}

// Four outputs a register, one pair of outputs a lane from the four pixels at the pair's first:
// each output's two pixels' bytes laid side by side by a shuffle and multiplied-added by its byte
// weights in one step. The pixels less 128 make the signed side, so each sum is the exact one
// less 128 * 256, which fits 16 bits and comes back with the rounding.
void columns_wide_bytes(const std::uint8_t* row, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                        std::uint16_t* wide) {
  const __m256i flip = _mm256_set1_epi8(char(0x80)), round = _mm256_set1_epi16(short(128 * 256 + 64));
  // Pointers stepped with the outputs, so each output's loads are at fixed offsets from them.
  const std::uint32_t* first = h.first.data() + from;
  const std::uint8_t* places = h.byte_places.data() + std::size_t(from) * 8;
  const std::uint8_t* weights = h.byte_weights.data() + std::size_t(from) * 8;
  std::uint16_t* at = wide + std::size_t(from) * 4;
  auto four = [&](int i) {
    __m256i px = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(row + std::size_t(first[i + 2]) * 4),
                                     reinterpret_cast<const __m128i*>(row + std::size_t(first[i]) * 4));
    px = _mm256_shuffle_epi8(_mm256_xor_si256(px, flip), load(places + i * 8));
    __m256i sum = _mm256_maddubs_epi16(load(weights + i * 8), px);
    store(at + i * 4, _mm256_srli_epi16(_mm256_add_epi16(sum, round), 7));
  };
  std::uint32_t i = from;
  for (; i + 8 <= to; i += 8, first += 8, places += 64, weights += 64, at += 32) {
    four(0);
    four(4);
  }
  scale_columns_wide_scalar(row, h, i, to, wide);
}

void columns_wide(const std::uint8_t* row, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                  std::uint16_t* wide) {
  if (!h.byte_places.empty()) return columns_wide_bytes(row, h, from, to, wide);
  if (h.window_reach <= 8) {
    if (h.pairs == 1) return columns_wide_window<1>(row, h, from, to, wide);
    return columns_wide_window<0>(row, h, from, to, wide);
  }
  const __m256i round = _mm256_set1_epi16(64);
  std::uint32_t i = from;
  auto pixels = [&](std::uint32_t o, std::uint32_t p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + (std::size_t(h.first[o]) + 2 * p) * 4));
  };
  for (; i + 8 <= to; i += 8) {
    __m256i acc[4] = {};
    for (std::uint32_t p = 0; p < h.pairs; ++p) {
      const std::uint16_t* w = &h.weights[(std::size_t(p) * h.outputs + i) * 8];
      for (int k = 0; k < 4; ++k) {
        __m256i px = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(pixels(i + 2 * k, p), pixels(i + 2 * k + 1, p)));
        acc[k] = _mm256_add_epi16(acc[k], _mm256_mullo_epi16(px, load(w + k * 16)));
      }
    }
    // [o0 o2 | o1 o3] and [o4 o6 | o5 o7]
    __m256i a = _mm256_add_epi16(_mm256_unpacklo_epi64(acc[0], acc[1]), _mm256_unpackhi_epi64(acc[0], acc[1]));
    __m256i b = _mm256_add_epi16(_mm256_unpacklo_epi64(acc[2], acc[3]), _mm256_unpackhi_epi64(acc[2], acc[3]));
    a = _mm256_srli_epi16(_mm256_add_epi16(a, round), 7);
    b = _mm256_srli_epi16(_mm256_add_epi16(b, round), 7);
    store(wide + i * 4, _mm256_permute4x64_epi64(a, _MM_SHUFFLE(3, 1, 2, 0)));
    store(wide + i * 4 + 16, _mm256_permute4x64_epi64(b, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  scale_columns_wide_scalar(row, h, i, to, wide);
}

template <std::uint32_t fixed>
void rows_narrow_taps(const std::uint16_t* const* wide, const std::uint16_t* weights, std::uint32_t taps,
                      std::uint32_t values, std::uint8_t* out) {
  const __m256i round = _mm256_set1_epi16(128);
  constexpr std::uint32_t most = 16;
  if (fixed == 0 && taps > most) return scale_rows_narrow_scalar(wide, weights, taps, 0, values, out);
  const std::uint32_t n = fixed != 0 ? fixed : taps;
  __m256i w[fixed != 0 ? fixed : most];
  for (std::uint32_t t = 0; t < n; ++t) w[t] = _mm256_set1_epi16(short(weights[t]));
  std::uint32_t x = 0;
  for (; x + 32 <= values; x += 32) {
    __m256i lo = round, hi = round;
    for (std::uint32_t t = 0; t < n; ++t) {
      lo = _mm256_add_epi16(lo, _mm256_mullo_epi16(load(wide[t] + x), w[t]));
      hi = _mm256_add_epi16(hi, _mm256_mullo_epi16(load(wide[t] + x + 16), w[t]));
    }
    __m256i packed = _mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8));
    store(out + x, _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  scale_rows_narrow_scalar(wide, weights, taps, x, values, out);
}

void rows_narrow(const std::uint16_t* const* wide, const std::uint16_t* weights, std::uint32_t taps,
                 std::uint32_t values, std::uint8_t* out) {
  switch (taps) {
    case 1: return rows_narrow_taps<1>(wide, weights, taps, values, out);
    case 2: return rows_narrow_taps<2>(wide, weights, taps, values, out);
    default: return rows_narrow_taps<0>(wide, weights, taps, values, out);
  }
}

// Sixteen outputs a block: both taps' bytes shuffled out of one load, then sixteen 16-bit lanes.
void plane_wide(const std::uint8_t* row, const PlaneTaps& t, std::uint16_t* wide) {
  const __m256i round = _mm256_set1_epi16(64);
  for (std::uint32_t b = 0; b < t.blocks; ++b) {
    std::uint32_t k = b * 16;
    __m128i v = load128(row + t.base[b]);
    __m256i a = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(v, load128(&t.first[k])));
    __m256i c = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(v, load128(&t.second[k])));
    __m256i sum = _mm256_add_epi16(round, _mm256_mullo_epi16(a, load(&t.first_w[k])));
    sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(c, load(&t.second_w[k])));
    store(wide + k, _mm256_srli_epi16(sum, 7));
  }
  scale_plane_wide_scalar(row, t, t.blocks * 16, wide);
}

}  // namespace

const ScaleKernels& avx2_scale_kernels() {
  static const ScaleKernels kernels{vertical, horizontal, box2, columns_wide, rows_narrow, plane_wide};
  return kernels;
}

}  // namespace larkspool::stream_capture::detail
