// How the compositor samples a picture: the two texels either side of a position and the weight
// of the second, a linear blend, one B, G, R, x texel as R, G, B floats, and an 8-bit code from a
// float. The desktop pass and the pointer pass both sample this way.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "stream-capture/colour_math.h"
#include "stream-capture/compositor.h"

namespace larkspool::stream_capture::detail {

// The texels either side of a sample position and the weight of the second, clamped to the edge.
// `pixel` is the canvas pixel's centre relative to the quad's start, `ratio` texels per canvas pixel.
struct TexelPair {
  std::int64_t first, second;
  float weight;
};
inline TexelPair texel_pair(float pixel, float ratio, std::uint32_t size) {
  float texel = pixel * ratio - 0.5f;
  float whole = std::floor(texel);
  float weight = texel - whole;
  auto last = static_cast<std::int64_t>(size) - 1;
  auto i = static_cast<std::int64_t>(whole);
  return {std::clamp<std::int64_t>(i, 0, last), std::clamp<std::int64_t>(i + 1, 0, last), weight};
}

inline float lerp(float a, float b, float t) { return a * (1.0f - t) + b * t; }

inline std::uint8_t quantise8(float v) {
  float code = round_half_even(std::clamp(v, 0.0f, 1.0f) * 255.0f);
  return static_cast<std::uint8_t>(code);
}

// One source texel as linear-light-agnostic R, G, B floats (what the sampler returns).
inline void read_texel(const std::byte* row, std::uint32_t x, float out[3]) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(row) + x * 4;
  out[0] = unorm8(p[2]);
  out[1] = unorm8(p[1]);
  out[2] = unorm8(p[0]);
}

}  // namespace larkspool::stream_capture::detail
