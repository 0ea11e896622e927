// GF(256) arithmetic, the kernel choice and the Reed-Solomon coders.
#include "stream-host/media/rs.h"

#include <cstring>

#include "stream-host/media/detail/gf_kernels.h"

namespace larkspool::stream_host {
namespace {

// Builds the power and logarithm tables of GF(256) and, on top of them, the matrix product that
// yields parity shards. gf_mul works from these tables and fills the split tables that the scalar
// and SSSE3 kernels read. Both coders only prepare a coefficient matrix, Cauchy or Vandermonde,
// and pass it to gf_matrix_mul, which goes through run_kernel to the kernel for this processor.
// Shared tables and processor checks are function statics, set up on first use and constant
// afterwards, so callers need no initialisation step.
GfTables build_tables() {
  GfTables t{};
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    // Doubling can set bit 8, which the polynomial folds back into a byte: 0x80 becomes 0x100,
    // then 0x1D.
    if (x & 0x100) x ^= 0x11D;
  }
  // The powers repeat after 255 steps, so the second stretch is a copy. Going upwards matters:
  // entry 510 reads entry 255, filled earlier in this same loop.
  for (unsigned i = 255; i < t.exp.size(); ++i) t.exp[i] = t.exp[i - 255];
  return t;
}

// The alignment is required by the kernels' aligned loads.
struct SplitTables {
  alignas(64) std::uint8_t bytes[256 * 32];
};

SplitTables build_split_tables() {
  SplitTables s{};
  for (unsigned c = 0; c < 256; ++c) {
    for (unsigned x = 0; x < 16; ++x) {
      s.bytes[c * 32 + x] = gf_mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x));
      // With c = 2 and the byte 0x93, the low entry is 2 * 3 = 0x06 and the high one 2 * 0x90 =
      // 0x3D; their XOR 0x3B is 2 * 0x93.
      s.bytes[c * 32 + 16 + x] = gf_mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x << 4));
    }
  }
  return s;
}

bool cpu_has(GfKernel kernel) {
  switch (kernel) {
    case GfKernel::Scalar: return true;
    case GfKernel::Ssse3: return __builtin_cpu_supports("ssse3");
    case GfKernel::Avx2: return __builtin_cpu_supports("avx2");
    case GfKernel::Avx512: return __builtin_cpu_supports("avx512bw");
    // The affine kernel works on 512-bit vectors, so the GFNI flag alone is not enough.
    case GfKernel::Gfni: return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
  }
  return false;
}

void run_kernel(GfKernel kernel, std::span<const std::uint8_t> coefficients, std::span<const std::uint8_t* const> data,
                std::span<std::uint8_t* const> parity, std::size_t len) {
  // With no rows or no bytes there is nothing to write, and the kernels are not entered.
  if (parity.empty() || len == 0) return;
  const detail::GfProduct job{coefficients.data(), data.size(), parity.size(), data.data(), parity.data(), len};
  switch (kernel) {
    case GfKernel::Gfni: detail::gf_product_gfni(job); return;
    case GfKernel::Avx512: detail::gf_product_avx512(job); return;
    case GfKernel::Avx2: detail::gf_product_avx2(job); return;
    case GfKernel::Ssse3: detail::gf_product_ssse3(job); return;
    case GfKernel::Scalar: detail::gf_product_scalar(job); return;
  }
}

// Gauss-Jordan inverse of an n x n matrix in place; false when it is singular.
bool invert(std::vector<std::uint8_t>& a, std::size_t n) {
  // Starts as the identity and receives every row operation done on a; once a has become the
  // identity, inv holds the inverse.
  std::vector<std::uint8_t> inv(n * n, 0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    while (pivot < n && a[pivot * n + col] == 0) ++pivot;
    // No row from here down has a usable entry in this column, so the matrix is singular. By now a
    // may be partly reduced, and the caller must discard it.
    if (pivot == n) return false;
    if (pivot != col) {
      for (std::size_t k = 0; k < n; ++k) {
        std::swap(a[pivot * n + k], a[col * n + k]);
        std::swap(inv[pivot * n + k], inv[col * n + k]);
      }
    }
    // Copied before the loop, which turns this very entry into 1; the same goes for factor below,
    // whose entry becomes 0.
    const std::uint8_t scale = gf_inv(a[col * n + col]);
    for (std::size_t k = 0; k < n; ++k) {
      a[col * n + k] = gf_mul(a[col * n + k], scale);
      inv[col * n + k] = gf_mul(inv[col * n + k], scale);
    }
    for (std::size_t row = 0; row < n; ++row) {
      const std::uint8_t factor = a[row * n + col];
      if (row == col || factor == 0) continue;
      for (std::size_t k = 0; k < n; ++k) {
        // Subtraction is XOR in this field, so adding factor times the pivot row clears the column
        // in this row.
        a[row * n + k] ^= gf_mul(factor, a[col * n + k]);
        inv[row * n + k] ^= gf_mul(factor, inv[col * n + k]);
      }
    }
  }
  a = std::move(inv);
  return true;
}

}  // namespace

const GfTables& gf_tables() {
  static const GfTables tables = build_tables();
  return tables;
}

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  // Zero has no logarithm and must be caught before the tables are read.
  if (a == 0 || b == 0) return 0;
  const GfTables& t = gf_tables();
  return t.exp[t.log[a] + t.log[b]];
}

std::uint8_t gf_inv(std::uint8_t c) {
  const GfTables& t = gf_tables();
  // The logarithms of c and its inverse add up to 255, the length of the cycle. For c = 1 this
  // reads exp[255], which the extended table holds as 1.
  return t.exp[255 - t.log[c]];
}

const std::uint8_t* detail::gf_split_tables() {
  static const SplitTables tables = build_split_tables();
  return tables.bytes;
}

void detail::gf_product_scalar(const GfProduct& job) {
  const std::uint8_t* tables = gf_split_tables();
  for (std::size_t j = 0; j < job.m; ++j) {
    std::uint8_t* out = job.parity[j];
    // The products are XORed in, so the row must start at zero; it also makes a row of zero
    // coefficients come out right.
    std::memset(out, 0, job.len);
    for (std::size_t i = 0; i < job.d; ++i) {
      const std::uint8_t c = job.coefficients[j * job.d + i];
      if (c == 0) continue;
      const std::uint8_t* lo = tables + std::size_t{c} * 32;
      const std::uint8_t* hi = lo + 16;
      const std::uint8_t* src = job.data[i];
      for (std::size_t k = 0; k < job.len; ++k) out[k] ^= lo[src[k] & 0x0f] ^ hi[src[k] >> 4];
    }
  }
}

bool gf_kernel_supported(GfKernel kernel) {
  // Asked once per process, then served from the statics.
  static const bool ssse3 = cpu_has(GfKernel::Ssse3);
  static const bool avx2 = cpu_has(GfKernel::Avx2);
  static const bool avx512 = cpu_has(GfKernel::Avx512);
  static const bool gfni = cpu_has(GfKernel::Gfni);
  switch (kernel) {
    case GfKernel::Scalar: return true;
    case GfKernel::Ssse3: return ssse3;
    case GfKernel::Avx2: return avx2;
    case GfKernel::Avx512: return avx512;
    case GfKernel::Gfni: return gfni;
  }
  return false;
}

GfKernel gf_best_kernel() {
  // Tried from the most demanding to the plainest, so the first supported one wins; Scalar always
  // is.
  static const GfKernel best = gf_kernel_supported(GfKernel::Gfni)     ? GfKernel::Gfni
                               : gf_kernel_supported(GfKernel::Avx512) ? GfKernel::Avx512
                               : gf_kernel_supported(GfKernel::Avx2)   ? GfKernel::Avx2
                               : gf_kernel_supported(GfKernel::Ssse3)  ? GfKernel::Ssse3
                                                                       : GfKernel::Scalar;
  return best;
}

const char* gf_kernel_name(GfKernel kernel) {
  switch (kernel) {
    case GfKernel::Scalar: return "scalar";
    case GfKernel::Ssse3: return "ssse3";
    case GfKernel::Avx2: return "avx2";
    case GfKernel::Avx512: return "avx512";
    case GfKernel::Gfni: return "gfni";
  }
  return "?";
}

void gf_matrix_mul(std::span<const std::uint8_t> coefficients, std::span<const std::uint8_t* const> data,
                   std::span<std::uint8_t* const> parity, std::size_t len) {
  run_kernel(gf_best_kernel(), coefficients, data, parity, len);
}

void gf_matrix_mul(GfKernel kernel, std::span<const std::uint8_t> coefficients,
                   std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity, std::size_t len) {
  // An unsupported request falls back to Scalar instead of running instructions the processor
  // lacks.
  run_kernel(gf_kernel_supported(kernel) ? kernel : GfKernel::Scalar, coefficients, data, parity, len);
}

void gf_matrix_mul_table(std::span<const std::uint8_t> coefficients, std::span<const std::uint8_t* const> data,
                         std::span<std::uint8_t* const> parity, std::size_t len) {
  const GfTables& t = gf_tables();
  const std::size_t d = data.size();
  for (std::size_t j = 0; j < parity.size(); ++j) {
    std::uint8_t* out = parity[j];
    std::memset(out, 0, len);
    for (std::size_t i = 0; i < d; ++i) {
      const std::uint8_t c = coefficients[j * d + i];
      if (c == 0) continue;
      const unsigned log_c = t.log[c];
      const std::uint8_t* src = data[i];
      for (std::size_t k = 0; k < len; ++k) {
        // Zero bytes add nothing and have no logarithm. The two logarithms reach at most 254 + 254
        // = 508, inside the extended table.
        if (src[k] != 0) out[k] ^= t.exp[log_c + t.log[src[k]]];
      }
    }
  }
}

void cauchy_coefficients(std::size_t d, std::size_t m, std::span<std::uint8_t> out) {
  static const std::array<std::uint8_t, 256> inverse = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned c = 1; c < 256; ++c) t[c] = gf_inv(static_cast<std::uint8_t>(c));
    return t;
  }();
  for (std::size_t j = 0; j < m; ++j) {
    std::uint8_t* row = out.data() + j * d;
    // j is below m and m + i is not, so the XOR is never 0 and entry 0 stays unused, given the
    // limit on d + m. With m = 2, row 1 and column 0 give 1 XOR 2 = 3, hence the inverse of 3.
    for (std::size_t i = 0; i < d; ++i) row[i] = inverse[(j ^ (m + i)) & 0xFF];
  }
}

void cauchy_parity(std::span<const std::uint8_t* const> data, std::span<std::uint8_t* const> parity, std::size_t len) {
  // The blocks of a frame, and often of frame after frame, share their shape: the video thread
  // keeps the last matrix.
  thread_local std::vector<std::uint8_t> coefficients;
  thread_local std::size_t shape_d = 0;
  thread_local std::size_t shape_m = 0;
  // Both counts must match, because m enters every coefficient and not just the number of rows.
  // Each thread has its own matrix, so no lock is needed.
  if (shape_d != data.size() || shape_m != parity.size()) {
    coefficients.resize(data.size() * parity.size());
    cauchy_coefficients(data.size(), parity.size(), coefficients);
    shape_d = data.size();
    shape_m = parity.size();
  }
  gf_matrix_mul(coefficients, data, parity, len);
}

core::Expected<ReedSolomon, RsError> ReedSolomon::create(std::size_t data_shards, std::size_t parity_shards) {
  const std::size_t total = data_shards + parity_shards;
  // Beyond 256 shards the powers of 2 used as row values would repeat, and with them whole rows.
  if (data_shards == 0 || parity_shards == 0 || total > 256) {
    return std::unexpected(RsError::BadParams);
  }
  // Row 0 is (1, 0, 0, ...); row r > 0 is (1, a, a^2, ...) with a = 2^(r - 1).
  std::vector<std::uint8_t> v(total * data_shards, 0);
  // Row 0 stands for the value 0, which no power of 2 reaches, so all rows have distinct values
  // and any data_shards of them are independent.
  v[0] = 1;
  const GfTables& t = gf_tables();
  for (std::size_t r = 1; r < total; ++r) {
    const std::uint8_t a = t.exp[r - 1];
    std::uint8_t power = 1;
    for (std::size_t c = 0; c < data_shards; ++c) {
      v[r * data_shards + c] = power;
      power = gf_mul(power, a);
    }
  }
  std::vector<std::uint8_t> top(v.begin(), v.begin() + data_shards * data_shards);
  // Multiplying the whole matrix by this inverse turns its top square into the identity, which is
  // why data shards need no computing and only the lower rows are kept.
  if (!invert(top, data_shards)) return std::unexpected(RsError::BadParams);

  std::vector<std::uint8_t> matrix(parity_shards * data_shards, 0);
  for (std::size_t p = 0; p < parity_shards; ++p) {
    const std::uint8_t* row = &v[(data_shards + p) * data_shards];
    for (std::size_t c = 0; c < data_shards; ++c) {
      std::uint8_t sum = 0;
      // For 2 data and 1 parity shard the rows are (1,0), (1,1) and (1,2). The top square is its
      // own inverse, so the parity row is (1 XOR 2, 2) = (3, 2).
      for (std::size_t k = 0; k < data_shards; ++k) sum ^= gf_mul(row[k], top[k * data_shards + c]);
      matrix[p * data_shards + c] = sum;
    }
  }
  return ReedSolomon(data_shards, total, std::move(matrix));
}

core::Expected<void, RsError> ReedSolomon::encode(std::span<const ByteView> data,
                                                  std::span<const std::span<std::uint8_t>> parity) const {
  if (data.size() != data_shards_ || parity.size() != total_shards_ - data_shards_) {
    return std::unexpected(RsError::BadParams);
  }
  // data is not empty here: create refuses zero data shards and the count was just compared.
  const std::size_t len = data[0].size();
  for (ByteView shard : data)
    if (shard.size() != len) return std::unexpected(RsError::MismatchedLen);
  for (std::span<std::uint8_t> shard : parity)
    if (shard.size() != len) return std::unexpected(RsError::MismatchedLen);

  // The kernels take bare pointers, so lengths have to be checked before this point.
  std::vector<const std::uint8_t*> in(data.size());
  std::vector<std::uint8_t*> out(parity.size());
  for (std::size_t i = 0; i < data.size(); ++i) in[i] = data[i].data();
  for (std::size_t j = 0; j < parity.size(); ++j) out[j] = parity[j].data();
  gf_matrix_mul(parity_matrix_, in, out, len);
  return {};
}

}  // namespace larkspool::stream_host
