// AVX-512BW shard products: 64 lanes per shuffle, several parity rows kept in registers per pass.
#include <immintrin.h>

#include <algorithm>

#include "stream-host/media/detail/gf_kernels.h"

namespace larkspool::stream_host::detail {
namespace {

// R parity rows, W vectors of 64 bytes per step; see the AVX2 kernel. Three-way XOR folds both
// look-ups into the accumulator at once.
template <int R, int W>
void rows_avx512(const GfProduct& job, std::size_t row0) {
  constexpr std::size_t step = 64 * W;
  const std::uint8_t* tables = gf_split_tables();
  const __m512i nibble = _mm512_set1_epi8(0x0f);
  const std::uint8_t* rows[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) rows[r] = job.coefficients + (row0 + r) * job.d;

  for (std::size_t next = 0; next < job.len; next += step) {
    const std::size_t at = std::min(next, job.len - step);  // the last step overlaps, see AVX2
    __m512i acc[R][W];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w) acc[r][w] = _mm512_setzero_si512();

    for (std::size_t i = 0; i < job.d; ++i) {
      const std::uint8_t* src = job.data[i] + at;
      __m512i lo[W], hi[W];
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w) {
        const __m512i x = _mm512_loadu_si512(reinterpret_cast<const __m512i*>(src + 64 * w));
        lo[w] = _mm512_and_si512(x, nibble);
        hi[w] = _mm512_and_si512(_mm512_srli_epi16(x, 4), nibble);
      }
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const std::uint8_t* t = tables + (std::size_t{rows[r][i]} << 5);
        // The masked form with a full mask: GCC 12 warns falsely about the plain broadcast.
        const __m512i tlo = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(t)));
        const __m512i thi = _mm512_maskz_broadcast_i32x4(0xFFFF,
                                                         _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16)));
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w) {
          acc[r][w] = _mm512_ternarylogic_epi32(acc[r][w], _mm512_shuffle_epi8(tlo, lo[w]),
                                                _mm512_shuffle_epi8(thi, hi[w]), 0x96);
        }
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w)
        _mm512_storeu_si512(reinterpret_cast<__m512i*>(job.parity[row0 + r] + at + 64 * w), acc[r][w]);
  }
}

template <int W>
void all_rows(const GfProduct& job) {
  constexpr int group = 4;
  std::size_t row = 0;
  for (; row + group <= job.m; row += group) rows_avx512<group, W>(job, row);
  switch (job.m - row) {
    case 3: rows_avx512<3, W>(job, row); break;
    case 2: rows_avx512<2, W>(job, row); break;
    case 1: rows_avx512<1, W>(job, row); break;
    default: break;
  }
}

}  // namespace

void gf_product_avx512(const GfProduct& job) {
  if (job.len >= 128) {
    all_rows<2>(job);
  } else if (job.len >= 64) {
    all_rows<1>(job);
  } else {
    gf_product_avx2(job);
  }
}

}  // namespace larkspool::stream_host::detail
