// SSSE3 shard products: 16 lanes per shuffle, several parity rows kept in registers per pass.
#include <tmmintrin.h>

#include <algorithm>

#include "stream-host/media/detail/gf_kernels.h"

namespace larkspool::stream_host::detail {
namespace {

// R parity rows, W vectors of 16 bytes per step; see the AVX2 kernel.
template <int R, int W>
void rows_ssse3(const GfProduct& job, std::size_t row0) {
  // Both tables of a coefficient fit in one register each, so R rows need no reload of the source
  // bytes; W sets how many bytes a step covers.
  constexpr std::size_t step = 16 * W;
  const std::uint8_t* tables = gf_split_tables();
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const std::uint8_t* rows[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) rows[r] = job.coefficients + (row0 + r) * job.d;

  for (std::size_t next = 0; next < job.len; next += step) {
    // Needs len >= step, or the subtraction would wrap; gf_product_ssse3 picks W so that this
    // holds. With len 40 and W 2 the steps start at 0 and 8, and bytes 8 to 31 are computed twice.
    const std::size_t at = std::min(next, job.len - step);  // the last step overlaps, see AVX2
    __m128i acc[R][W];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w) acc[r][w] = _mm_setzero_si128();

    for (std::size_t i = 0; i < job.d; ++i) {
      const std::uint8_t* src = job.data[i] + at;
      __m128i lo[W], hi[W];
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * w));
        lo[w] = _mm_and_si128(x, nibble);
        // The shift works on 16-bit lanes, so bits of the upper byte slide into the lower one and
        // the mask must drop them: 0xAB12 becomes 0x0AB1, then 0x0A01.
        hi[w] = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
      }
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        // 32 bytes per coefficient on a 64-byte aligned base keep both halves 16-byte aligned, as
        // the aligned loads below demand.
        const std::uint8_t* t = tables + (std::size_t{rows[r][i]} << 5);
        const __m128i tlo = _mm_load_si128(reinterpret_cast<const __m128i*>(t));
        const __m128i thi = _mm_load_si128(reinterpret_cast<const __m128i*>(t + 16));
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w) {
          const __m128i p = _mm_xor_si128(_mm_shuffle_epi8(tlo, lo[w]), _mm_shuffle_epi8(thi, hi[w]));
          acc[r][w] = _mm_xor_si128(acc[r][w], p);
        }
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(job.parity[row0 + r] + at + 16 * w), acc[r][w]);
  }
}

// R must be a compile-time constant, so the rows left after the groups of four get their own
// instance: m = 7 runs rows 0 to 3, then rows 4 to 6.
template <int W>
void all_rows(const GfProduct& job) {
  constexpr int group = 4;
  std::size_t row = 0;
  for (; row + group <= job.m; row += group) rows_ssse3<group, W>(job, row);
  switch (job.m - row) {
    case 3: rows_ssse3<3, W>(job, row); break;
    case 2: rows_ssse3<2, W>(job, row); break;
    case 1: rows_ssse3<1, W>(job, row); break;
    default: break;
  }
}

}  // namespace

void gf_product_ssse3(const GfProduct& job) {
  if (job.len >= 32) {
    all_rows<2>(job);
  } else if (job.len >= 16) {
    all_rows<1>(job);
  } else {
    gf_product_scalar(job);
  }
}

}  // namespace larkspool::stream_host::detail
