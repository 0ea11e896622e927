// Single-precision colour arithmetic shared by capture and composition: the sRGB and PQ curves,
// and the UNORM read of 8-bit samples.
#pragma once

#include <cstdint>

namespace larkspool::stream_capture {

// A UNORM read: the code times the reciprocal of the largest code, in single precision.
inline constexpr float inv255 = 1.0f / 255.0f;
inline float unorm8(std::uint32_t code) { return static_cast<float>(code) * inv255; }

// sRGB curve to linear light, input clamped to 0..1.
float srgb_decode(float encoded);

// SMPTE ST 2084 of max(L, 0), L relative to 10,000 nits.
float pq_encode(float relative);

inline constexpr float pq_m1 = 0.1593017578125f;
inline constexpr float pq_m2 = 78.84375f;
inline constexpr float pq_c1 = 0.8359375f;
inline constexpr float pq_c2 = 18.8515625f;
inline constexpr float pq_c3 = 18.6875f;

// Nearest integer, halves to even (the default rounding mode).
float round_half_even(float value);

}  // namespace larkspool::stream_capture
