// Colour arithmetic.
#include "stream-capture/colour_math.h"

#include <algorithm>
#include <cmath>

namespace larkspool::stream_capture {

float srgb_decode(float encoded) {
  float c = std::clamp(encoded, 0.0f, 1.0f);
  // The linear toe and the power curve meet near 0.0031.
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float pq_encode(float relative) {
  // A negative base with a fractional exponent would give NaN, hence the floor at zero; an input
  // of 1 encodes to 1.
  float y = std::pow(std::max(relative, 0.0f), pq_m1);
  return std::pow((pq_c1 + pq_c2 * y) / (1.0f + pq_c3 * y), pq_m2);
}

float round_half_even(float value) { return std::nearbyint(value); }

}  // namespace larkspool::stream_capture
