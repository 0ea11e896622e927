// A receiver's erasure decoder, written from the algebra with its own field arithmetic (no tables,
// nothing shared with the encoder): shard s of a systematic code is row s of the generator
// [identity; parity rows] times the data, so any d received shards give d equations whose
// inverse restores the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace larkspool::stream_host::erasure {

// Carry-less product reduced by x^8 + x^4 + x^3 + x^2 + 1.
inline std::uint8_t field_mul(std::uint8_t a, std::uint8_t b) {
  unsigned product = 0;
  unsigned x = a;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1) product ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(product);
}

// a^254 is the inverse of a non-zero a: the multiplicative group has order 255.
inline std::uint8_t field_inv(std::uint8_t a) {
  std::uint8_t result = 1;
  for (int i = 0; i < 254; ++i) result = field_mul(result, a);
  return result;
}

// Every product, computed once from field_mul, for the long loops below.
inline std::uint8_t product(std::uint8_t a, std::uint8_t b) {
  static const std::vector<std::uint8_t> products = [] {
    std::vector<std::uint8_t> t(256 * 256);
    for (unsigned x = 0; x < 256; ++x)
      for (unsigned y = 0; y < 256; ++y)
        t[x * 256 + y] = field_mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y));
    return t;
  }();
  return products[std::size_t{a} * 256 + b];
}

using Matrix = std::vector<std::vector<std::uint8_t>>;

// Inverse by Gauss-Jordan elimination; none when singular.
inline std::optional<Matrix> field_invert(Matrix a) {
  const std::size_t n = a.size();
  Matrix inv(n, std::vector<std::uint8_t>(n, 0));
  for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1;
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    while (pivot < n && a[pivot][col] == 0) ++pivot;
    if (pivot == n) return std::nullopt;
    std::swap(a[pivot], a[col]);
    std::swap(inv[pivot], inv[col]);
    const std::uint8_t scale = field_inv(a[col][col]);
    for (std::size_t k = 0; k < n; ++k) {
      a[col][k] = product(a[col][k], scale);
      inv[col][k] = product(inv[col][k], scale);
    }
    for (std::size_t row = 0; row < n; ++row) {
      const std::uint8_t f = a[row][col];
      if (row == col || f == 0) continue;
      for (std::size_t k = 0; k < n; ++k) {
        a[row][k] ^= product(f, a[col][k]);
        inv[row][k] ^= product(f, inv[col][k]);
      }
    }
  }
  return inv;
}

// The video code: points x_j = j for the m parity rows and y_i = m + i for the d data shards, all
// distinct, so every square piece of [1 / (x_j + y_i)] is invertible (a Cauchy matrix).
inline Matrix cauchy_rows(std::size_t d, std::size_t m) {
  Matrix rows(m, std::vector<std::uint8_t>(d));
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t i = 0; i < d; ++i) rows[j][i] = field_inv(static_cast<std::uint8_t>(j ^ (m + i)));
  return rows;
}

// The audio code: rows (1, a, a^2, a^3) with a = 2^(r - 1) under the row (1, 0, 0, 0), made
// systematic by the inverse of the top square; the parity rows are what lies below it.
inline Matrix vandermonde_parity_rows(std::size_t d, std::size_t m) {
  Matrix v(d + m, std::vector<std::uint8_t>(d, 0));
  v[0][0] = 1;
  std::uint8_t a = 1;
  for (std::size_t r = 1; r < d + m; ++r) {
    std::uint8_t power = 1;
    for (std::size_t c = 0; c < d; ++c) {
      v[r][c] = power;
      power = field_mul(power, a);
    }
    a = field_mul(a, 2);
  }
  const Matrix top_inv = *field_invert(Matrix(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(d)));
  Matrix parity(m, std::vector<std::uint8_t>(d, 0));
  for (std::size_t p = 0; p < m; ++p)
    for (std::size_t c = 0; c < d; ++c)
      for (std::size_t k = 0; k < d; ++k) parity[p][c] ^= field_mul(v[d + p][k], top_inv[k][c]);
  return parity;
}

// A received shard: its number (data 0..d-1, parity d..) and its bytes.
struct Shard {
  std::size_t index;
  std::span<const std::uint8_t> bytes;
};

// Restores the d data shards from exactly d received shards of one length; none when the
// received rows do not determine the data.
inline std::optional<Matrix> restore_data(const Matrix& parity_rows, std::size_t d, std::span<const Shard> received) {
  if (received.size() != d) return std::nullopt;
  Matrix g;
  for (const Shard& s : received) {
    if (s.index < d) {
      std::vector<std::uint8_t> unit(d, 0);
      unit[s.index] = 1;
      g.push_back(unit);
    } else {
      g.push_back(parity_rows.at(s.index - d));
    }
  }
  const auto inv = field_invert(g);
  if (!inv) return std::nullopt;
  // Shards that arrived are data already; only the lost ones are computed.
  const std::size_t len = received[0].bytes.size();
  Matrix data(d, std::vector<std::uint8_t>(len, 0));
  std::vector<bool> arrived(d, false);
  for (const Shard& s : received) {
    if (s.index < d) {
      data[s.index].assign(s.bytes.begin(), s.bytes.end());
      arrived[s.index] = true;
    }
  }
  for (std::size_t i = 0; i < d; ++i) {
    if (arrived[i]) continue;
    for (std::size_t r = 0; r < d; ++r) {
      const std::uint8_t c = (*inv)[i][r];
      if (c == 0) continue;
      for (std::size_t k = 0; k < len; ++k) data[i][k] ^= product(c, received[r].bytes[k]);
    }
  }
  return data;
}

}  // namespace larkspool::stream_host::erasure
