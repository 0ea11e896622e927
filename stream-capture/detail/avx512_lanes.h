// The sixteen-lane traits the vector kernels are written over, for the files built for AVX-512
// (F and BW). Internal to each file that includes it: those files differ in their build flags.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace larkspool::stream_capture::detail {
namespace {

// Offers the same operations as the eight-lane traits on sixteen lanes, so a kernel written over
// the names can take either. Comparisons yield a bit mask with one bit per lane instead of a
// vector, so a kernel has to pass masks only to andnot and select and never treat them as floats.
// A pixel load reads 64 bytes and a code store writes 32.
struct Avx512 {
  static constexpr std::uint32_t lanes = 16;
  using vf = __m512;
  using vi = __m512i;
  using mask = __mmask16;

  static vf set1(float v) { return _mm512_set1_ps(v); }
  static vi set1_i(int v) { return _mm512_set1_epi32(v); }
  static vf add(vf a, vf b) { return _mm512_add_ps(a, b); }
  static vf sub(vf a, vf b) { return _mm512_sub_ps(a, b); }
  static vf mul(vf a, vf b) { return _mm512_mul_ps(a, b); }
  static vf div(vf a, vf b) { return _mm512_div_ps(a, b); }
  static vf min(vf a, vf b) { return _mm512_min_ps(a, b); }
  static vf max(vf a, vf b) { return _mm512_max_ps(a, b); }
  static vf cvt(vi a) { return _mm512_cvtepi32_ps(a); }
  static vi round_int(vf a) { return _mm512_cvtps_epi32(a); }  // nearest, halves to even
  // The upper bits of the control, zero here, are the fraction bits to keep, so this rounds to
  // whole numbers.
  static vf round_nearest(vf a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  // Zeroes whole lanes whose bit is set, not single bits. The complement is computed as int, so it
  // is cut back to sixteen bits.
  static vf andnot(mask m, vf a) { return _mm512_maskz_mov_ps(mask(~m), a); }
  static mask cmpgt(vf a, vf b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  // The blend takes its last operand where the bit is set, hence b before a.
  static vf select(mask m, vf a, vf b) { return _mm512_mask_blend_ps(m, b, a); }
  static vf loadf(const float* p) { return _mm512_loadu_ps(p); }
  static vi as_int(vf a) { return _mm512_castps_si512(a); }
  static vf as_float(vi a) { return _mm512_castsi512_ps(a); }
  static vi add_i(vi a, vi b) { return _mm512_add_epi32(a, b); }
  static vi sub_i(vi a, vi b) { return _mm512_sub_epi32(a, b); }
  static vi and_i(vi a, vi b) { return _mm512_and_si512(a, b); }
  static vi or_i(vi a, vi b) { return _mm512_or_si512(a, b); }
  static vi srli23(vi a) { return _mm512_srli_epi32(a, 23); }
  static vi slli23(vi a) { return _mm512_slli_epi32(a, 23); }
  static vi slli6(vi a) { return _mm512_slli_epi32(a, 6); }
  static vi srli15(vi a) { return _mm512_srli_epi32(a, 15); }
  // The index comes before the base here, the reverse of the AVX2 intrinsic; the scale is still
  // four bytes a float.
  static vf gather(const float* base, vi index) { return _mm512_i32gather_ps(index, base, 4); }
  static vi clamp_i(vi a, int lo, int hi) {
    return _mm512_min_epi32(_mm512_max_epi32(a, _mm512_set1_epi32(lo)), _mm512_set1_epi32(hi));
  }

  static vi load_px(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static vi channel(vi px, char c) {
    // The byte shuffle works within each 128-bit quarter, so one 16-byte pattern serves all four.
    // It is this byte shuffle that needs BW.
    const vi shuffle = _mm512_broadcast_i32x4(
        _mm_setr_epi8(c, -1, -1, -1, char(c + 4), -1, -1, -1, char(c + 8), -1, -1, -1, char(c + 12), -1, -1, -1));
    return _mm512_shuffle_epi8(px, shuffle);
  }
  static vi channel0(vi px) { return channel(px, 0); }
  static vi channel1(vi px) { return channel(px, 1); }
  static vi channel2(vi px) { return channel(px, 2); }
  static vf dither_row(const float* d) {
    // The four-column pattern is repeated four times, so a vector has to start at a column that is
    // a multiple of 4 to stay in phase.
    return _mm512_setr_ps(d[0], d[1], d[2], d[3], d[0], d[1], d[2], d[3], d[0], d[1], d[2], d[3], d[0], d[1], d[2],
                          d[3]);
  }

  // Sums of neighbouring lanes of a (columns 0..15) and b (16..31), in column order.
  static vf pair_sum_f(vf a, vf b) {
    // Indices 0 to 15 pick from a and 16 to 31 from b, so the lanes come out in order with no
    // later permutation: result lane 8 is b's lanes 0 and 1 added.
    const vi even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const vi odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    return _mm512_add_ps(_mm512_permutex2var_ps(a, even, b), _mm512_permutex2var_ps(a, odd, b));
  }

  static void store_codes16(std::uint16_t* out, vi a) {
    // Keeps the low 16 bits without saturating, unlike the AVX2 pack: 65536 would become 0 here
    // and 65535 there. Codes must be in range before the call for both to agree.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi32_epi16(a));
  }
  static void store_uv16(std::uint16_t* out, vi u, vi v) {
    // U fills the low half of each lane and V the high half, which in memory is U then V.
    _mm512_storeu_si512(out, _mm512_or_si512(u, _mm512_slli_epi32(v, 16)));
  }
};

}  // namespace
}  // namespace larkspool::stream_capture::detail
