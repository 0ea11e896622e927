// Where the desktop image lands on the encode-size canvas, and how client pointer positions map
// back onto the desktop.
#pragma once

#include <cstdint>

#include "stream-contract/stream_shared.h"

namespace larkspool::stream_capture {

struct CanvasGeometry {
  std::uint32_t width = 2, height = 2;  // even
  float offset_x = 0, offset_y = 0;
  float scaled_width = 0, scaled_height = 0;
  float scale = 1;

  bool operator==(const CanvasGeometry&) const = default;
  // The image covers the whole canvas: no bars to clear.
  bool covers() const {
    return !(scaled_width < float(width) || scaled_height < float(height) || offset_x > 0 || offset_y > 0);
  }
};

// Values below 3 become 2, others are rounded down to an even number.
std::uint32_t even_canvas_size(std::uint32_t requested);

// The image keeps its shape, is centred, and leaves equal bars (the odd pixel right or bottom).
CanvasGeometry canvas_geometry(std::uint32_t request_width, std::uint32_t request_height, std::uint32_t image_width,
                               std::uint32_t image_height);

stream_contract::PointerGeometry pointer_geometry(const CanvasGeometry& canvas, std::uint32_t image_width,
                                                  std::uint32_t image_height, std::int32_t origin_x,
                                                  std::int32_t origin_y);

// Stores the geometry, then raises setup_done.
void publish_pointer_geometry(stream_contract::StreamLifecycle& lifecycle,
                              const stream_contract::PointerGeometry& geometry);

}  // namespace larkspool::stream_capture
