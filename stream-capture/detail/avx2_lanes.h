// The eight-lane traits the vector kernels are written over, for the files built for AVX2.
// Internal to each file that includes it: those files differ in their build flags.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace larkspool::stream_capture::detail {
namespace {

// Gives the kernels one set of names over AVX2 registers, eight 32-bit lanes at a time and without
// state. Pixels are loaded whole, split by channel into integer lanes, converted to float for the
// arithmetic, then rounded and stored as 16-bit codes. Loads and stores need no alignment but
// always touch a full vector, so the caller must have that much room.
struct Avx2 {
  static constexpr std::uint32_t lanes = 8;
  using vf = __m256;
  using vi = __m256i;

  static vf set1(float v) { return _mm256_set1_ps(v); }
  static vi set1_i(int v) { return _mm256_set1_epi32(v); }
  static vf add(vf a, vf b) { return _mm256_add_ps(a, b); }
  static vf sub(vf a, vf b) { return _mm256_sub_ps(a, b); }
  static vf mul(vf a, vf b) { return _mm256_mul_ps(a, b); }
  static vf div(vf a, vf b) { return _mm256_div_ps(a, b); }
  // If either operand is NaN the result is b, here and in max, so operand order matters.
  static vf min(vf a, vf b) { return _mm256_min_ps(a, b); }
  static vf max(vf a, vf b) { return _mm256_max_ps(a, b); }
  static vf cvt(vi a) { return _mm256_cvtepi32_ps(a); }
  static vi round_int(vf a) { return _mm256_cvtps_epi32(a); }  // nearest, halves to even
  static vf round_nearest(vf a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  // Complements the first operand, keeping the bits of a where the mask is clear.
  static vf andnot(vf mask, vf a) { return _mm256_andnot_ps(mask, a); }
  static vf cmpgt(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  // The intrinsic takes its second operand where the mask is set, hence b before a.
  static vf select(vf mask, vf a, vf b) { return _mm256_blendv_ps(b, a, mask); }
  static vf loadf(const float* p) { return _mm256_loadu_ps(p); }
  static vi as_int(vf a) { return _mm256_castps_si256(a); }
  static vf as_float(vi a) { return _mm256_castsi256_ps(a); }
  static vi add_i(vi a, vi b) { return _mm256_add_epi32(a, b); }
  static vi sub_i(vi a, vi b) { return _mm256_sub_epi32(a, b); }
  static vi and_i(vi a, vi b) { return _mm256_and_si256(a, b); }
  static vi or_i(vi a, vi b) { return _mm256_or_si256(a, b); }
  // Brings a float's exponent field down past its 23 mantissa bits: 1.0f gives 127.
  static vi srli23(vi a) { return _mm256_srli_epi32(a, 23); }
  static vi slli23(vi a) { return _mm256_slli_epi32(a, 23); }
  // Puts a 10-bit code in the top of a 16-bit sample: 1023 becomes 65472.
  static vi slli6(vi a) { return _mm256_slli_epi32(a, 6); }
  static vi srli15(vi a) { return _mm256_srli_epi32(a, 15); }
  // Indices count floats and are not checked, so they must be within the table beforehand.
  static vf gather(const float* base, vi index) { return _mm256_i32gather_ps(base, index, 4); }
  static vi clamp_i(vi a, int lo, int hi) {
    return _mm256_min_epi32(_mm256_max_epi32(a, _mm256_set1_epi32(lo)), _mm256_set1_epi32(hi));
  }

  static vi load_px(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static vi channel(vi px, char c) {
    // A -1 writes zero, leaving one byte per 32-bit lane. The shuffle stays within each 128-bit
    // half, so the offsets repeat; channel 2 of the second pixel is byte 6.
    const vi shuffle = _mm256_setr_epi8(c, -1, -1, -1, char(c + 4), -1, -1, -1, char(c + 8), -1, -1, -1, char(c + 12),
                                        -1, -1, -1, c, -1, -1, -1, char(c + 4), -1, -1, -1, char(c + 8), -1, -1, -1,
                                        char(c + 12), -1, -1, -1);
    return _mm256_shuffle_epi8(px, shuffle);
  }
  static vi channel0(vi px) { return channel(px, 0); }
  static vi channel1(vi px) { return channel(px, 1); }
  static vi channel2(vi px) { return channel(px, 2); }
  static vf dither_row(const float* d) { return _mm256_setr_ps(d[0], d[1], d[2], d[3], d[0], d[1], d[2], d[3]); }

  // Sums of neighbouring lanes of a (columns 0..7) and b (8..15), in column order.
  static vf pair_sum_f(vf a, vf b) {
    // hadd works per half and yields a01 a23 b01 b23, a45 a67 b45 b67; swapping the middle 64-bit
    // units restores column order.
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_hadd_ps(a, b)), _MM_SHUFFLE(3, 1, 2, 0)));
  }

  static void store_codes16(std::uint16_t* out, vi a) {
    // Packing saturates to 0..65535 and repeats each half, so units 0 and 2 are gathered into the
    // low 128 bits.
    vi words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, a), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(words));
  }
  static void store_uv16(std::uint16_t* out, vi u, vi v) {
    // U must fit 16 bits, or it would spill into V above it.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_or_si256(u, _mm256_slli_epi32(v, 16)));
  }
};

}  // namespace
}  // namespace larkspool::stream_capture::detail
