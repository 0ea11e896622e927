// Colour arithmetic.
#include "stream-capture/colour_math.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace larkspool::stream_capture {

float half_to_float(std::uint16_t half) {
  std::uint32_t sign = std::uint32_t(half & 0x8000) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1F;
  std::uint32_t mantissa = half & 0x3FF;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  if (exponent == 0) {
    float value = std::ldexp(static_cast<float>(mantissa), -24);  // subnormal or zero
    return sign ? -value : value;
  }
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

std::uint16_t float_to_half(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  std::uint32_t abs = bits & 0x7FFFFFFF;
  if (abs > 0x7F800000) return sign | 0x7E00;   // NaN
  if (abs >= 0x477FF000) return sign | 0x7C00;  // rounds past 65504
  if (abs < 0x38800000) {                       // below the smallest normal half
    float magnitude = std::bit_cast<float>(abs);
    float scaled = std::nearbyint(magnitude * 16777216.0f);  // units of 2^-24, exact product
    return sign | static_cast<std::uint16_t>(scaled);
  }
  std::uint32_t mantissa = abs & 0x7FFFFF;
  std::uint32_t exponent = (abs >> 23) - 112;
  std::uint32_t half = (exponent << 10) | (mantissa >> 13);
  std::uint32_t rest = mantissa & 0x1FFF;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return sign | static_cast<std::uint16_t>(half);
}

float srgb_decode(float encoded) {
  float c = std::clamp(encoded, 0.0f, 1.0f);
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float srgb_encode(float linear) {
  float l = std::clamp(linear, 0.0f, 1.0f);
  return l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
}

float pq_encode(float relative) {
  float y = std::pow(std::max(relative, 0.0f), pq_m1);
  return std::pow((pq_c1 + pq_c2 * y) / (1.0f + pq_c3 * y), pq_m2);
}

float round_half_even(float value) { return std::nearbyint(value); }

}  // namespace larkspool::stream_capture
