// Reed-Solomon parity over GF(256): the field, the whole-shard multiply-and-add, and the two coders
// the media streams use (Cauchy rows for video blocks, a systematic Vandermonde code for audio).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace larkspool::stream_host {

// GF(256) with the polynomial 0x11D and generator 2. exp is 512 long so the plain sum of two
// logarithms (at most 508) indexes it without a reduction modulo 255; log[0] is never read.
struct GfTables {
  std::array<std::uint8_t, 512> exp;
  std::array<std::uint8_t, 256> log;
};
const GfTables& gf_tables();

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b);
// c must not be 0.
std::uint8_t gf_inv(std::uint8_t c);

// The ways the shard products are computed: split 4-bit tables looked up by byte shuffles, 16, 32
// or 64 lanes at a time, or byte by byte. The widest one the processor runs is chosen once; tests
// and benchmarks name one explicitly.
enum class GfKernel { Scalar, Ssse3, Avx2, Avx512, Gfni };
bool gf_kernel_supported(GfKernel kernel);
GfKernel gf_best_kernel();
const char* gf_kernel_name(GfKernel kernel);

// parity[j][k] = XOR over i of coefficients[j * d + i] * data[i][k] for k < len, with
// d = data.size() and m = parity.size(); the parity rows are overwritten, never read, and must not
// overlap the data. coefficients holds m * d bytes, row after row.
void gf_matrix_mul(std::span<const std::uint8_t> coefficients, std::span<const std::uint8_t* const> data,
                   std::span<std::uint8_t* const> parity, std::size_t len);
void gf_matrix_mul(GfKernel kernel, std::span<const std::uint8_t> coefficients,
                   std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity, std::size_t len);

// The same product with the log/exp tables, one byte at a time, zero bytes skipped: the plain
// method every fast kernel must match byte for byte.
void gf_matrix_mul_table(std::span<const std::uint8_t> coefficients, std::span<const std::uint8_t* const> data,
                         std::span<std::uint8_t* const> parity, std::size_t len);

// Coefficients of a video parity block of d data and m parity shards (d + m <= 255): row j,
// column i holds inverse(j XOR (m + i)). out holds m * d bytes.
void cauchy_coefficients(std::size_t d, std::size_t m, std::span<std::uint8_t> out);

// Parity of a video block: the Cauchy rows above applied to whole datagrams of len bytes.
void cauchy_parity(std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity, std::size_t len);

enum class RsError {
  BadParams,      // shard counts out of range, or a singular matrix while building the code
  MismatchedLen,  // shards of unequal length
};

// A systematic code: the data shards go out as they are, each parity shard is a fixed GF(256)
// combination of them. The parity rows come from a Vandermonde-type matrix whose top square is
// inverted, so any data_shards of the total_shards restore the data.
class ReedSolomon {
 public:
  static core::Expected<ReedSolomon, RsError> create(std::size_t data_shards, std::size_t parity_shards);

  std::size_t data_shards() const { return data_shards_; }
  std::size_t total_shards() const { return total_shards_; }
  // parity_shards rows of data_shards coefficients.
  std::span<const std::uint8_t> parity_matrix() const { return parity_matrix_; }

  // Every shard, data and parity, must have the same length.
  core::Expected<void, RsError> encode(std::span<const ByteView> data,
                                       std::span<const std::span<std::uint8_t>> parity) const;

 private:
  ReedSolomon(std::size_t data_shards, std::size_t total_shards, std::vector<std::uint8_t> matrix)
      : data_shards_(data_shards), total_shards_(total_shards), parity_matrix_(std::move(matrix)) {}

  std::size_t data_shards_;
  std::size_t total_shards_;
  std::vector<std::uint8_t> parity_matrix_;
};

}  // namespace larkspool::stream_host
