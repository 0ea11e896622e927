// The scaler on SSE4.1: eight 16-bit lanes. Built with -msse4.1; used only where the processor
// has it. The same integers as the reference loops.
#include <immintrin.h>

#include "stream-capture/detail/scale_kernels.h"

namespace larkspool::stream_capture::detail {
namespace {

// Unaligned forms, since sources, weights and outputs are reached at offsets that need not be
// multiples of 16.
inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// 16 bytes of `taps` rows into 16 wide values; taps known at compile time when above 0.
template <std::uint32_t fixed>
inline void vertical_chunk(const std::uint8_t* const* rows, const __m128i* w, std::uint32_t taps, std::uint32_t x,
                           std::uint16_t* wide) {
  const __m128i zero = _mm_setzero_si128();
  // Both sums start at the rounding term 64, so the loop only adds products. With weights summing
  // to 256, a lane reaches at most 255 * 256 + 64 = 65344, which still fits in 16 unsigned bits.
  // The low half of each product is therefore exact, and the order of the taps makes no
  // difference.
  __m128i lo = _mm_set1_epi16(64), hi = lo;
  std::uint32_t n = fixed != 0 ? fixed : taps;
  for (std::uint32_t t = 0; t < n; ++t) {
    __m128i px = load(rows[t] + x);
    lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_cvtepu8_epi16(px), w[t]));
    hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(px, zero), w[t]));
  }
  // The shift must be a logical one: sums above 32767 have their top bit set, and an arithmetic
  // shift would turn them negative. The largest, 65344, gives 510, twice the code 255.
  store(wide + x, _mm_srli_epi16(lo, 7));
  store(wide + x + 8, _mm_srli_epi16(hi, 7));
}

// A tap count fixed at compile time gives the inner loop a constant length. The array keeps one
// element when `fixed` is 0, as an array of length zero is not allowed.
template <std::uint32_t fixed>
void vertical_rows(const std::uint8_t* const* rows, const std::uint16_t* weights, std::uint32_t taps,
                   std::uint32_t bytes, std::uint16_t* wide) {
  __m128i w[fixed != 0 ? fixed : 1];
  for (std::uint32_t t = 0; t < (fixed != 0 ? fixed : 0); ++t) w[t] = _mm_set1_epi16(short(weights[t]));
  std::uint32_t x = 0;
  // Whole 16-byte chunks only, so no load passes `bytes`. With bytes = 40 the chunks start at 0
  // and 16, and the scalar loop takes 32 to 39.
  for (; x + 16 <= bytes; x += 16) vertical_chunk<fixed>(rows, w, taps, x, wide);
  scale_vertical_scalar(rows, weights, taps, x, bytes, wide);
}

void vertical_any(const std::uint8_t* const* rows, const std::uint16_t* weights, std::uint32_t taps,
                  std::uint32_t bytes, std::uint16_t* wide) {
  constexpr std::uint32_t most = 16;
  // The broadcast weights sit in an array of 16, so a longer tap list goes to the scalar loop for
  // the whole row.
  if (taps > most) return scale_vertical_scalar(rows, weights, taps, 0, bytes, wide);
  __m128i w[most];
  for (std::uint32_t t = 0; t < taps; ++t) w[t] = _mm_set1_epi16(short(weights[t]));
  std::uint32_t x = 0;
  for (; x + 16 <= bytes; x += 16) vertical_chunk<0>(rows, w, taps, x, wide);
  scale_vertical_scalar(rows, weights, taps, x, bytes, wide);
}

void vertical(const std::uint8_t* const* rows, const std::uint16_t* weights, std::uint32_t taps, std::uint32_t bytes,
              std::uint16_t* wide) {
  // Weights are broadcast once per call, before the chunks, in either branch.
  switch (taps) {
    case 1: return vertical_rows<1>(rows, weights, taps, bytes, wide);
    case 2: return vertical_rows<2>(rows, weights, taps, bytes, wide);
    case 3: return vertical_rows<3>(rows, weights, taps, bytes, wide);
    default: return vertical_any(rows, weights, taps, bytes, wide);
  }
}

// Four outputs a step: each output's pair of wide pixels times its weights, the two halves added.
void horizontal(const std::uint16_t* wide, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                std::uint8_t* out) {
  const __m128i round = _mm_set1_epi16(128);
  std::uint32_t i = from;
  for (; i + 4 <= to; i += 4) {
    // Each accumulator holds two pixels of four channels: the low half sums the first pixels of
    // the output's pairs, the high half the second ones.
    __m128i acc[4] = {};
    for (std::uint32_t p = 0; p < h.pairs; ++p) {
      // Weights lie by pair, then output, eight to each. With 100 outputs, pair 1 of output 4
      // starts at (100 + 4) * 8 = 832, and the next three outputs follow at steps of 8.
      const std::uint16_t* w = &h.weights[(std::size_t(p) * h.outputs + i) * 8];
      for (int o = 0; o < 4; ++o)
        acc[o] = _mm_add_epi16(
            acc[o], _mm_mullo_epi16(load(wide + (std::size_t(h.first[i + o]) + 2 * p) * 4), load(w + o * 8)));
    }
    // Adding low halves to high halves joins the two partial sums of each output and leaves two
    // finished pixels per register. The total is at most 510 * 128 + 128 = 65408, so neither this
    // addition nor the rounding wraps.
    __m128i s01 = _mm_add_epi16(_mm_unpacklo_epi64(acc[0], acc[1]), _mm_unpackhi_epi64(acc[0], acc[1]));
    __m128i s23 = _mm_add_epi16(_mm_unpacklo_epi64(acc[2], acc[3]), _mm_unpackhi_epi64(acc[2], acc[3]));
    s01 = _mm_srli_epi16(_mm_add_epi16(s01, round), 8);
    s23 = _mm_srli_epi16(_mm_add_epi16(s23, round), 8);
    store(out + i * 4, _mm_packus_epi16(s01, s23));
  }
  scale_horizontal_scalar(wide, h, i, to, out);
}

// Four outputs a step: pixel pairs laid channel by channel, summed by a multiply-add with ones.
void box2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint8_t* out) {
  // Puts the same channel of two neighbouring pixels side by side, so that the multiply-add, which
  // sums adjacent bytes, gives one 16-bit sum per channel.
  const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i ones = _mm_set1_epi8(1), two = _mm_set1_epi16(2);
  auto sums = [&](const std::uint8_t* top, const std::uint8_t* bottom) {
    __m128i a = _mm_maddubs_epi16(_mm_shuffle_epi8(load(top), pairs), ones);
    __m128i b = _mm_maddubs_epi16(_mm_shuffle_epi8(load(bottom), pairs), ones);
    // Four bytes and the 2 come to 1022 at most. For 10, 11, 12 and 14 this is 49 >> 2 = 12.
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a, b), two), 2);
  };
  std::uint32_t i = 0;
  for (; i + 4 <= width; i += 4) {
    // Output i starts at source pixel 2 * i, which is byte 8 * i. Four outputs use 32 bytes of
    // each row, hence the second pair of loads 16 bytes on.
    std::size_t x = std::size_t(i) * 8;
    store(out + i * 4, _mm_packus_epi16(sums(row0 + x, row1 + x), sums(row0 + x + 16, row1 + x + 16)));
  }
  scale_box2_scalar(row0, row1, i, width, out);
}

// Four outputs a step, each from its pixel pairs widened to 16 bits.
void columns_wide(const std::uint8_t* row, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                  std::uint16_t* wide) {
  const __m128i round = _mm_set1_epi16(64);
  std::uint32_t i = from;
  for (; i + 4 <= to; i += 4) {
    __m128i acc[4] = {};
    for (std::uint32_t p = 0; p < h.pairs; ++p) {
      const std::uint16_t* w = &h.weights[(std::size_t(p) * h.outputs + i) * 8];
      for (int o = 0; o < 4; ++o) {
        // Loads exactly two pixels, 8 bytes, even where the second has weight 0. That is why the
        // row must stay readable past its last weighted pixel.
        __m128i px = _mm_cvtepu8_epi16(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + (std::size_t(h.first[i + o]) + 2 * p) * 4)));
        acc[o] = _mm_add_epi16(acc[o], _mm_mullo_epi16(px, load(w + o * 8)));
      }
    }
    __m128i s01 = _mm_add_epi16(_mm_unpacklo_epi64(acc[0], acc[1]), _mm_unpackhi_epi64(acc[0], acc[1]));
    __m128i s23 = _mm_add_epi16(_mm_unpacklo_epi64(acc[2], acc[3]), _mm_unpackhi_epi64(acc[2], acc[3]));
    // Here the weights sum to 256, so the shift is 7 and the result stays at twice the code, ready
    // for rows_narrow.
    store(wide + i * 4, _mm_srli_epi16(_mm_add_epi16(s01, round), 7));
    store(wide + i * 4 + 8, _mm_srli_epi16(_mm_add_epi16(s23, round), 7));
  }
  scale_columns_wide_scalar(row, h, i, to, wide);
}

void rows_narrow(const std::uint16_t* const* wide, const std::uint16_t* weights, std::uint32_t taps,
                 std::uint32_t values, std::uint8_t* out) {
  const __m128i round = _mm_set1_epi16(128);
  std::uint32_t x = 0;
  for (; x + 16 <= values; x += 16) {
    // Wide values up to 510 with weights summing to 128 give at most 65408, so after the shift by
    // 8 every lane is at most 255 and the pack never has to clamp.
    __m128i lo = round, hi = round;
    for (std::uint32_t t = 0; t < taps; ++t) {
      __m128i w = _mm_set1_epi16(short(weights[t]));
      lo = _mm_add_epi16(lo, _mm_mullo_epi16(load(wide[t] + x), w));
      hi = _mm_add_epi16(hi, _mm_mullo_epi16(load(wide[t] + x + 8), w));
    }
    store(out + x, _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8)));
  }
  scale_rows_narrow_scalar(wide, weights, taps, x, values, out);
}

// Sixteen outputs a block: both taps' bytes shuffled out of one load, then eight 16-bit lanes twice.
void plane_wide(const std::uint8_t* row, const PlaneTaps& t, std::uint16_t* wide) {
  const __m128i round = _mm_set1_epi16(64);
  for (std::uint32_t b = 0; b < t.blocks; ++b) {
    std::uint32_t k = b * 16;
    __m128i v = load(row + t.base[b]);
    // The places count from the block's base, so one load serves both taps of all 16 outputs.
    __m128i a = _mm_shuffle_epi8(v, load(&t.first[k])), c = _mm_shuffle_epi8(v, load(&t.second[k]));
    for (std::uint32_t half = 0; half < 2; ++half) {
      __m128i sum = _mm_add_epi16(round, _mm_mullo_epi16(_mm_cvtepu8_epi16(a), load(&t.first_w[k + half * 8])));
      sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_cvtepu8_epi16(c), load(&t.second_w[k + half * 8])));
      store(wide + k + half * 8, _mm_srli_epi16(sum, 7));
      // Brings the upper eight bytes down for the second half, as the widening reads only the low
      // eight.
      a = _mm_srli_si128(a, 8);
      c = _mm_srli_si128(c, 8);
    }
  }
  // Starts on a block boundary, as the scalar loop requires, and covers the blocks whose bytes do
  // not fit in one load.
  scale_plane_wide_scalar(row, t, t.blocks * 16, wide);
}

}  // namespace

const ScaleKernels& sse41_scale_kernels() {
  // The initialisers follow the member order of ScaleKernels.
  static const ScaleKernels kernels{vertical, horizontal, box2, columns_wide, rows_narrow, plane_wide};
  return kernels;
}

}  // namespace larkspool::stream_capture::detail
