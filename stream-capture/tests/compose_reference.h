// Composition and conversion written out pixel by pixel as the shaders do it: the reference the
// production passes and kernels are held to.
#pragma once

#include <cstdint>
#include <vector>

#include "stream-capture/image_buffer.h"
#include "stream-capture/pointer_shape.h"
#include "stream-capture/stream_colour.h"

namespace larkspool::stream_capture::testing {

struct ReferenceFrame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint16_t> y;   // codes, width x height
  std::vector<std::uint16_t> uv;  // U, V codes interleaved, (width / 2) x (height / 2) pairs
};

// An 8-bit B, G, R, A image at another size, as the integer scaler defines it.
std::vector<std::uint8_t> reference_scale(const ImageView& image, std::uint32_t width, std::uint32_t height);

ReferenceFrame reference_compose(const ImageView& image, const PointerState& pointer, std::uint32_t request_width,
                                 std::uint32_t request_height, const StreamColour& colour, float dither_amplitude);

}  // namespace larkspool::stream_capture::testing
