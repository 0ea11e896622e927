// The shard product kernels behind gf_matrix_mul, one per instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkspool::stream_host::detail {

// 32 bytes per coefficient c: c * x for x = 0..15, then c * (x << 4) for x = 0..15. A product is
// the XOR of one look-up by the low and one by the high half of the byte, which byte shuffles do
// 16 or 32 lanes at a time. 256 entries, 64-byte aligned.
const std::uint8_t* gf_split_tables();

struct GfProduct {
  const std::uint8_t* coefficients;  // m rows of d
  std::size_t d;
  std::size_t m;
  const std::uint8_t* const* data;
  std::uint8_t* const* parity;
  std::size_t len;
};

void gf_product_scalar(const GfProduct& job);
// Built with -mssse3, -mavx2 and -mavx512bw; call only when the processor has them. Each passes
// lengths too short for its vectors down to the next narrower one.
void gf_product_ssse3(const GfProduct& job);
void gf_product_avx2(const GfProduct& job);
void gf_product_avx512(const GfProduct& job);
// AVX-512BW with GFNI: one affine instruction per coefficient and 64 bytes.
void gf_product_gfni(const GfProduct& job);

}  // namespace larkspool::stream_host::detail
