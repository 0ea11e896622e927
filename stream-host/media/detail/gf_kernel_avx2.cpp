// AVX2 shard products: 32 lanes per shuffle, several parity rows kept in registers per pass.
#include <immintrin.h>

#include <algorithm>

#include "stream-host/media/detail/gf_kernels.h"

namespace larkspool::stream_host::detail {
namespace {

// R parity rows, W vectors of 32 bytes per step. Every source is read once per step and feeds all
// R rows, so the accumulators never leave the registers until the step is done.
template <int R, int W>
void rows_avx2(const GfProduct& job, std::size_t row0) {
  constexpr std::size_t step = 32 * W;
  const std::uint8_t* tables = gf_split_tables();
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const std::uint8_t* rows[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) rows[r] = job.coefficients + (row0 + r) * job.d;

  for (std::size_t next = 0; next < job.len; next += step) {
    // The last step overlaps the one before rather than run past the end; the overlapped bytes
    // come out the same.
    const std::size_t at = std::min(next, job.len - step);
    __m256i acc[R][W];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w) acc[r][w] = _mm256_setzero_si256();

    for (std::size_t i = 0; i < job.d; ++i) {
      const std::uint8_t* src = job.data[i] + at;
      __m256i lo[W], hi[W];
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * w));
        lo[w] = _mm256_and_si256(x, nibble);
        hi[w] = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
      }
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const std::uint8_t* t = tables + (std::size_t{rows[r][i]} << 5);
        const __m256i tlo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
        const __m256i thi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t + 16)));
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w) {
          const __m256i p = _mm256_xor_si256(_mm256_shuffle_epi8(tlo, lo[w]), _mm256_shuffle_epi8(thi, hi[w]));
          acc[r][w] = _mm256_xor_si256(acc[r][w], p);
        }
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(job.parity[row0 + r] + at + 32 * w), acc[r][w]);
  }
}

template <int W>
void all_rows(const GfProduct& job) {
  constexpr int group = 4;
  std::size_t row = 0;
  for (; row + group <= job.m; row += group) rows_avx2<group, W>(job, row);
  switch (job.m - row) {
    case 3: rows_avx2<3, W>(job, row); break;
    case 2: rows_avx2<2, W>(job, row); break;
    case 1: rows_avx2<1, W>(job, row); break;
    default: break;
  }
}

}  // namespace

void gf_product_avx2(const GfProduct& job) {
  if (job.len >= 64) {
    all_rows<2>(job);
  } else if (job.len >= 32) {
    all_rows<1>(job);
  } else {
    gf_product_ssse3(job);
  }
}

}  // namespace larkspool::stream_host::detail
