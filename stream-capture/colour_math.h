// Single-precision colour arithmetic shared by capture and composition: half floats, the sRGB and
// PQ curves, and the UNORM reads of 8- and 10-bit samples.
#pragma once

#include <cstdint>

namespace larkspool::stream_capture {

// Exact for every half, infinities and NaN included.
float half_to_float(std::uint16_t half);
// Round to nearest even; values past the largest finite half become infinity.
std::uint16_t float_to_half(float value);

// A UNORM read: the code times the reciprocal of the largest code, in single precision.
inline constexpr float inv255 = 1.0f / 255.0f;
inline constexpr float inv1023 = 1.0f / 1023.0f;
inline float unorm8(std::uint32_t code) { return static_cast<float>(code) * inv255; }
inline float unorm10(std::uint32_t code) { return static_cast<float>(code) * inv1023; }

// sRGB curve, input clamped to 0..1.
float srgb_decode(float encoded);
float srgb_encode(float linear);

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
