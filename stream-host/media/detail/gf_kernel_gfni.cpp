// GFNI shard products: multiplying by a constant is linear over GF(2), so each coefficient becomes
// an 8 x 8 bit matrix and one affine instruction multiplies 64 bytes by it, whatever the field's
// polynomial. Several parity rows are kept in registers per pass, as in the shuffle kernels.
#include <immintrin.h>

#include <algorithm>
#include <array>

#include "stream-host/media/detail/gf_kernels.h"
#include "stream-host/media/rs.h"

namespace larkspool::stream_host::detail {
namespace {

// The matrix of c: output bit i is the parity of x AND the byte 7 - i, whose bit j is bit i of c * 2^j.
std::uint64_t matrix_of(std::uint8_t c) {
  std::uint64_t m = 0;
  for (int j = 0; j < 8; ++j) {
    const std::uint8_t column = gf_mul(c, static_cast<std::uint8_t>(1u << j));
    for (int i = 0; i < 8; ++i)
      if ((column >> i) & 1) m |= std::uint64_t{1} << (8 * (7 - i) + j);
  }
  return m;
}

const std::array<std::uint64_t, 256>& matrices() {
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = matrix_of(static_cast<std::uint8_t>(c));
    return t;
  }();
  return table;
}

// R parity rows, W vectors of 64 bytes per step. The last step of a row overlaps the one before
// instead of running short; it writes the same bytes again.
template <int R, int W>
void rows_512(const GfProduct& job, std::size_t row0, const std::uint64_t* table) {
  constexpr std::size_t step = 64 * W;
  const std::uint8_t* rows[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) rows[r] = job.coefficients + (row0 + r) * job.d;

  for (std::size_t next = 0; next < job.len; next += step) {
    const std::size_t at = std::min(next, job.len - step);
    __m512i acc[R][W];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w) acc[r][w] = _mm512_setzero_si512();

    std::size_t i = 0;
    // Two shards a pass: one three-way XOR folds both products into the accumulator.
    for (; i + 2 <= job.d; i += 2) {
      __m512i x[W], y[W];
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w) {
        x[w] = _mm512_loadu_si512(job.data[i] + at + 64 * w);
        y[w] = _mm512_loadu_si512(job.data[i + 1] + at + 64 * w);
      }
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m512i a = _mm512_set1_epi64(static_cast<long long>(table[rows[r][i]]));
        const __m512i b = _mm512_set1_epi64(static_cast<long long>(table[rows[r][i + 1]]));
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w)
          acc[r][w] = _mm512_ternarylogic_epi64(acc[r][w], _mm512_gf2p8affine_epi64_epi8(x[w], a, 0),
                                                _mm512_gf2p8affine_epi64_epi8(y[w], b, 0), 0x96);
      }
    }
    if (i < job.d) {
      __m512i x[W];
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w) x[w] = _mm512_loadu_si512(job.data[i] + at + 64 * w);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m512i a = _mm512_set1_epi64(static_cast<long long>(table[rows[r][i]]));
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w) acc[r][w] = _mm512_xor_si512(acc[r][w], _mm512_gf2p8affine_epi64_epi8(x[w], a, 0));
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w) _mm512_storeu_si512(job.parity[row0 + r] + at + 64 * w, acc[r][w]);
  }
}

template <int W>
void all_rows(const GfProduct& job) {
  const std::uint64_t* table = matrices().data();
  constexpr int group = 8;
  std::size_t row = 0;
  for (; row + group <= job.m; row += group) rows_512<group, W>(job, row, table);
  if (job.m - row >= 4) {
    rows_512<4, W>(job, row, table);
    row += 4;
  }
  switch (job.m - row) {
    case 3: rows_512<3, W>(job, row, table); break;
    case 2: rows_512<2, W>(job, row, table); break;
    case 1: rows_512<1, W>(job, row, table); break;
    default: break;
  }
}

}  // namespace

void gf_product_gfni(const GfProduct& job) {
  if (job.len >= 128) {
    all_rows<2>(job);
  } else if (job.len >= 64) {
    all_rows<1>(job);
  } else {
    gf_product_avx2(job);
  }
}

}  // namespace larkspool::stream_host::detail
