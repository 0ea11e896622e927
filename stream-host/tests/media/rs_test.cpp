/*
 * Checks the Reed-Solomon arithmetic against a second implementation in the erasure namespace that
 * shares no tables with it. The checks build on one another: field products and inverses, then the
 * matrix kernels against the table method, then the Cauchy coefficients, then whole blocks that
 * lose shards and are restored by the independent decoder. ReedSolomon, whose parity rows come
 * from a Vandermonde construction instead, is checked by its matrix and by the errors it returns.
 * Random inputs use fixed seeds.
 */
#include "stream-host/media/rs.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "stream-host/tests/media/erasure_decoder.h"

namespace larkspool::stream_host {
namespace {

using erasure::field_inv;
using erasure::field_mul;

// Keeps the kernels this processor can run, since executing an unsupported instruction would end
// the process. The kernels covered therefore depend on the machine running the test.
std::vector<GfKernel> kernels_here() {
  std::vector<GfKernel> out;
  for (GfKernel k : {GfKernel::Scalar, GfKernel::Ssse3, GfKernel::Avx2, GfKernel::Avx512, GfKernel::Gfni})
    if (gf_kernel_supported(k)) out.push_back(k);
  return out;
}

TEST(GfField, TablesAgreeWithCarrylessArithmetic) {
  const GfTables& t = gf_tables();
  // Powers of the generator repeat with period 255, and the table holds two periods. A sum of two
  // logarithms, at most 254 + 254 = 508, can then index it without a reduction.
  for (unsigned i = 0; i < 510; ++i) EXPECT_EQ(t.exp[i], t.exp[i % 255]) << i;
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(gf_mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)),
                field_mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)))
          << a << " * " << b;
    }
  }
  // Starts at 1 because zero has no inverse.
  for (unsigned c = 1; c < 256; ++c) {
    EXPECT_EQ(gf_inv(static_cast<std::uint8_t>(c)), field_inv(static_cast<std::uint8_t>(c))) << c;
  }
}

// One block to test: d data shards and m parity shards, each len bytes long.
struct Shape {
  std::size_t d, m, len;
};

// Lengths on both sides of every vector width and the step of two vectors, shards as short as one
// byte, row counts on both sides of the kernels' row groups.
constexpr Shape shapes[] = {
    {1, 1, 1},     {3, 2, 15},      {4, 2, 16},     {4, 2, 17},   {5, 3, 31},    {5, 4, 32},    {6, 5, 33},
    {7, 6, 63},    {8, 7, 64},      {9, 8, 65},     {2, 9, 127},  {3, 3, 128},   {10, 1, 129},  {4, 2, 120},
    {40, 8, 1392}, {209, 44, 1392}, {13, 13, 1408}, {1, 12, 255}, {255, 1, 200}, {64, 5, 4097},
};

TEST(GfMatrixMul, EveryKernelMatchesTheTableMethod) {
  std::mt19937 rng(1);
  for (const Shape& s : shapes) {
    std::vector<std::uint8_t> data(s.d * s.len);
    std::vector<std::uint8_t> coefficients(s.d * s.m);
    // About a quarter of the data bytes, and a fifth of the coefficients below, are forced to
    // zero. Zero has no logarithm, so a method based on logarithms has to treat it apart, and
    // purely random bytes would seldom reach that case.
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
    for (auto& c : coefficients) c = static_cast<std::uint8_t>(rng() % 5 == 0 ? 0 : rng());
    std::vector<const std::uint8_t*> in;
    // The shards lie end to end in one buffer, so an odd length such as 15 puts the second one at
    // offset 15 and the kernels meet unaligned input.
    for (std::size_t i = 0; i < s.d; ++i) in.push_back(&data[i * s.len]);

    std::vector<std::uint8_t> want(s.m * s.len);
    std::vector<std::uint8_t*> want_rows;
    for (std::size_t j = 0; j < s.m; ++j) want_rows.push_back(&want[j * s.len]);
    // The table method supplies the reference result, computed once per shape and compared with
    // each kernel.
    gf_matrix_mul_table(coefficients, in, want_rows, s.len);

    for (GfKernel k : kernels_here()) {
      SCOPED_TRACE(::testing::Message() << gf_kernel_name(k) << " d=" << s.d << " m=" << s.m << " len=" << s.len);
      // Parity rows start as garbage: the kernels overwrite, never accumulate.
      std::vector<std::uint8_t> got(s.m * s.len, 0xA5);
      std::vector<std::uint8_t*> got_rows;
      for (std::size_t j = 0; j < s.m; ++j) got_rows.push_back(&got[j * s.len]);
      gf_matrix_mul(k, coefficients, in, got_rows, s.len);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(CauchyCoefficients, AreInversesOfTheShardPoints) {
  // 209 + 44 = 253 distinct points fit in one byte. Row j lies below m and column point m + i at
  // or above it, so their xor is never zero and has an inverse; for j = 0 and i = 0 it is 44.
  const std::size_t d = 209, m = 44;
  std::vector<std::uint8_t> c(d * m);
  cauchy_coefficients(d, m, c);
  const auto rows = erasure::cauchy_rows(d, m);
  // Coefficients are stored row by row, one row of d values for each parity shard.
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t i = 0; i < d; ++i) ASSERT_EQ(c[j * d + i], rows[j][i]) << j << "," << i;
}

// Any d of the d + m shards restore a block, for blocks as large as the video stream makes.
TEST(CauchyParity, AnyDataCountOfShardsRestoresTheBlock) {
  std::mt19937 rng(2);
  for (const Shape& s : {Shape{1, 2, 97}, Shape{3, 3, 100}, Shape{40, 8, 1392}, Shape{156, 99, 200},
                         Shape{209, 44, 300}, Shape{10, 26, 96}}) {
    SCOPED_TRACE(::testing::Message() << "d=" << s.d << " m=" << s.m);
    std::vector<std::vector<std::uint8_t>> shards(s.d + s.m, std::vector<std::uint8_t>(s.len));
    for (std::size_t i = 0; i < s.d; ++i)
      for (auto& b : shards[i]) b = static_cast<std::uint8_t>(rng());
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    for (std::size_t i = 0; i < s.d; ++i) in.push_back(shards[i].data());
    // The parity pointers lead into the same shards list, after the data, so a shard's position
    // there is also its number for the decoder.
    for (std::size_t j = 0; j < s.m; ++j) out.push_back(shards[s.d + j].data());
    cauchy_parity(in, out, s.len);

    const auto rows = erasure::cauchy_rows(s.d, s.m);
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<std::size_t> order(s.d + s.m);
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      // The first trial loses as many data shards as there is parity.
      if (trial == 0) std::reverse(order.begin(), order.end());
      std::vector<erasure::Shard> received;
      // Exactly d shards are passed on, since the decoder refuses any other count.
      for (std::size_t k = 0; k < s.d; ++k) received.push_back({order[k], shards[order[k]]});
      const auto restored = erasure::restore_data(rows, s.d, received);
      // The decoder gives nothing when the received rows are singular, which cannot happen for a
      // Cauchy code with distinct shards.
      ASSERT_TRUE(restored.has_value());
      for (std::size_t i = 0; i < s.d; ++i) ASSERT_EQ((*restored)[i], shards[i]) << "shard " << i;
    }
  }
}

TEST(ReedSolomon, FourAndTwoGiveThePublishedParityRows) {
  const auto code = ReedSolomon::create(4, 2);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->total_shards(), 6u);
  const std::vector<std::uint8_t> want{0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};
  EXPECT_EQ(std::vector<std::uint8_t>(code->parity_matrix().begin(), code->parity_matrix().end()), want);
  // The same rows from the Vandermonde construction done independently.
  const auto rows = erasure::vandermonde_parity_rows(4, 2);
  // The expected values are two rows of four, one row for each parity shard.
  EXPECT_EQ(rows[0], std::vector<std::uint8_t>(want.begin(), want.begin() + 4));
  EXPECT_EQ(rows[1], std::vector<std::uint8_t>(want.begin() + 4, want.end()));
}

TEST(ReedSolomon, RefusesBadCountsAndUnequalShards) {
  EXPECT_EQ(ReedSolomon::create(0, 2).error(), RsError::BadParams);
  EXPECT_EQ(ReedSolomon::create(4, 0).error(), RsError::BadParams);
  // Data and parity together may number at most 256: 200 + 57 is refused, and 200 + 56 below is
  // the largest parity count for 200.
  EXPECT_EQ(ReedSolomon::create(200, 57).error(), RsError::BadParams);
  ASSERT_TRUE(ReedSolomon::create(200, 56).has_value());

  const auto code = ReedSolomon::create(4, 2);
  std::vector<std::uint8_t> a(10), b(10), c(9), d(10), p0(10), p1(10);
  const ByteView data[] = {a, b, c, d};
  const std::span<std::uint8_t> parity[] = {p0, p1};
  // Here the count is right and c is one byte short. The next call has equal lengths but three
  // shards for a code of four, so each error has a single cause.
  EXPECT_EQ(code->encode(data, parity).error(), RsError::MismatchedLen);
  const ByteView three[] = {a, b, d};
  EXPECT_EQ(code->encode(three, parity).error(), RsError::BadParams);
}

}  // namespace
}  // namespace larkspool::stream_host
