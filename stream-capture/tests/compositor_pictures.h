// Pictures, pointers and kernel sets the compositor cases compose, and how they read the result
// against the reference code.
#pragma once

#include "stream-capture/compositor.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "compose_reference.h"
#include "stream-capture/colour_math.h"
#include "stream-capture/detail/compose_kernels.h"

namespace larkspool::stream_capture::compositor_pictures {

using testing::reference_compose;

// Gradients, noise, an exactly black block and a white block.
inline ImageBuffer test_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  ImageBuffer image(width, height, 4);
  // The seed reaches only the noise, which fills the odd rows outside the two blocks. Even rows
  // and blocks are the same for every seed, and equal seeds give equal pictures.
  std::mt19937 random(seed);
  for (std::uint32_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint8_t*>(image.row(y));
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = row + x * 4;
      // Integer division sets the edges: at 96 x 64 black takes columns 0 to 23 of rows 0 to 20,
      // and white columns 73 to 95 of rows 43 to 63.
      if (x < width / 4 && y < height / 3) {
        p[0] = p[1] = p[2] = 0;
      } else if (x > width * 3 / 4 && y > height * 2 / 3) {
        p[0] = p[1] = p[2] = 255;
      } else if (y % 2 == 0) {
        p[0] = std::uint8_t(x * 255 / width);
        p[1] = std::uint8_t(y * 255 / height);
        // Wraps past 255, so the ramp has sharp steps: x + y = 85 gives 255, 86 gives 2.
        p[2] = std::uint8_t((x + y) * 3);
      } else {
        p[0] = std::uint8_t(random());
        p[1] = std::uint8_t(random());
        p[2] = std::uint8_t(random());
      }
      p[3] = 255;
    }
  }
  return image;
}

// A colour arrow (premultiplied, soft edges).
inline PointerState test_pointer(std::int32_t x, std::int32_t y) {
  PointerState pointer;
  pointer.visible = true;
  pointer.x = x;
  pointer.y = y;
  CursorLayer blend{13, 17, std::vector<std::uint8_t>(13 * 17 * 4)};
  for (std::uint32_t i = 0; i < 13 * 17; ++i) {
    // Alpha climbs by 7 a pixel and wraps: pixel 36 has 252, pixel 37 has 3. The layer so mixes
    // clear, faint and nearly solid pixels.
    std::uint8_t alpha = std::uint8_t(i * 7);
    // Premultiplied colour may not exceed its alpha, hence the cap: pixel 50 has alpha 94, so its
    // 150 becomes 94.
    blend.pixels[i * 4 + 0] = std::uint8_t(std::min<unsigned>(alpha, i * 3 % 256));
    blend.pixels[i * 4 + 1] = std::uint8_t(std::min<unsigned>(alpha, 200));
    blend.pixels[i * 4 + 2] = std::uint8_t(alpha / 2);
    blend.pixels[i * 4 + 3] = alpha;
  }
  pointer.layers.push_back(blend);
  return pointer;
}

// The generic set comes by reference and is always first, so loops over the result run at least
// once; a set whose getter returns null is left out.
inline std::vector<const detail::ComposeKernels*> kernel_sets() {
  std::vector<const detail::ComposeKernels*> sets{&detail::generic_compose_kernels()};
  if (auto* k = detail::sse41_compose_kernels()) sets.push_back(k);
  if (auto* k = detail::avx2_compose_kernels()) sets.push_back(k);
  if (auto* k = detail::avx_vnni_compose_kernels()) sets.push_back(k);
  if (auto* k = detail::avx512_compose_kernels()) sets.push_back(k);
  if (auto* k = detail::avx512_vnni_compose_kernels()) sets.push_back(k);
  return sets;
}

// Returns the plain code at either depth. A ten-bit code sits in the top bits of a 16-bit sample,
// so a stored 4096 reads as 64. Rows are bytes, hence the doubled offset and the memcpy.
inline std::uint16_t luma_at(const VideoFrame& frame, std::uint32_t x, std::uint32_t y) {
  if (!frame.ten_bit) return std::to_integer<std::uint8_t>(frame.luma.row(y)[x]);
  std::uint16_t v;
  std::memcpy(&v, frame.luma.row(y) + x * 2, 2);
  return v >> 6;
}

// i and j count U, V pairs, not pixels; component 0 is U, 1 is V. Pair 3's V is byte 7 of an 8-bit
// row and bytes 14 and 15 of a ten-bit one.
inline std::uint16_t chroma_at(const VideoFrame& frame, std::uint32_t i, std::uint32_t j, int component) {
  if (!frame.ten_bit) return std::to_integer<std::uint8_t>(frame.chroma.row(j)[i * 2 + component]);
  std::uint16_t v;
  std::memcpy(&v, frame.chroma.row(j) + (i * 2 + component) * 2, 2);
  return v >> 6;
}

// The largest difference from the reference over every sample.
inline int largest_difference(const VideoFrame& frame, const testing::ReferenceFrame& reference) {
  // ASSERT macros need a function returning void, so a size mismatch is recorded here and the
  // loops still run. They index the reference by the frame's size, which relies on the two being
  // equal.
  EXPECT_EQ(frame.width, reference.width);
  EXPECT_EQ(frame.height, reference.height);
  int worst = 0;
  for (std::uint32_t y = 0; y < frame.height; ++y)
    for (std::uint32_t x = 0; x < frame.width; ++x)
      worst = std::max(worst, std::abs(int(luma_at(frame, x, y)) - int(reference.y[std::size_t(y) * frame.width + x])));
  for (std::uint32_t j = 0; j < frame.height / 2; ++j)
    for (std::uint32_t i = 0; i < frame.width / 2; ++i)
      for (int c = 0; c < 2; ++c)
        worst = std::max(worst, std::abs(int(chroma_at(frame, i, j, c)) -
                                         int(reference.uv[(std::size_t(j) * (frame.width / 2) + i) * 2 + c])));
  return worst;
}

// The stream colours the cases compose for: a normal one (matrix 1 unless named) and an HDR one.
inline StreamColour normal_stream(std::uint8_t matrix = 1) { return StreamColour{false, matrix, false, 203.0f}; }
// Composes to ten-bit samples, so luma_at and chroma_at take their shifting path. The last value
// is the SDR white in nits.
inline StreamColour hdr_stream() { return StreamColour{true, 2, false, 203.0f}; }

}  // namespace larkspool::stream_capture::compositor_pictures
