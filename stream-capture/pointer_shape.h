// The pointer as composition draws it: the X cursor's image, B, G, R, A premultiplied by its alpha,
// blended over the picture.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/capture/capture.h"

namespace larkspool::stream_capture {

struct CursorLayer {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // B, G, R, A premultiplied; width x height x 4

  bool operator==(const CursorLayer&) const = default;
};

struct PointerState {
  std::vector<CursorLayer> layers;  // the cursor's image; none before the capture gave one
  std::int32_t x = 0, y = 0;        // top-left of the image, output-relative
  bool visible = false;
};

// The cursor's image as the layer drawn; pixels past the image's bytes are transparent.
CursorLayer cursor_layer(const platform::CursorImage& image);

}  // namespace larkspool::stream_capture
