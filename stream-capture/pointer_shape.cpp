// The cursor's image into the layer drawn.
#include "stream-capture/pointer_shape.h"

#include <algorithm>
#include <cstring>

namespace larkspool::stream_capture {

// Turns a cursor image into a drawable layer, copying no more than the smaller buffer: 12 bytes
// for a 2 x 2 image leave its fourth pixel zero.
CursorLayer cursor_layer(const platform::CursorImage& image) {
  CursorLayer layer{image.width, image.height,
                    std::vector<std::uint8_t>(std::size_t(image.width) * image.height * 4, 0)};
  std::memcpy(layer.pixels.data(), image.pixels.data(), std::min(layer.pixels.size(), image.pixels.size()));
  return layer;
}

}  // namespace larkspool::stream_capture
