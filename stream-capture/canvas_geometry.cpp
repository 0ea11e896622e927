// Canvas placement in single precision.
#include "stream-capture/canvas_geometry.h"

#include <cmath>

namespace larkspool::stream_capture {

// Places an image on an even-sized canvas and passes that placement on for pointer positions.
// canvas_geometry rounds the canvas with even_canvas_size, scales the image to fit and centres it;
// pointer_geometry adds the image's size and origin, and publish_pointer_geometry shares the
// result.
std::uint32_t even_canvas_size(std::uint32_t requested) { return requested < 3 ? 2 : requested & ~1u; }

CanvasGeometry canvas_geometry(std::uint32_t request_width, std::uint32_t request_height, std::uint32_t image_width,
                               std::uint32_t image_height) {
  CanvasGeometry g;
  g.width = even_canvas_size(request_width);
  g.height = even_canvas_size(request_height);
  float across = static_cast<float>(g.width) / static_cast<float>(image_width);
  float down = static_cast<float>(g.height) / static_cast<float>(image_height);
  // The smaller ratio makes both sides fit. For 1920x1080 on 1280x1024 the ratios are 0.667 and
  // 0.948, so the image becomes 1280x720 with an offset_y of 152.
  g.scale = std::isnan(across) || std::isnan(down) ? across : (down < across ? down : across);
  g.scaled_width = std::round(static_cast<float>(image_width) * g.scale);
  g.scaled_height = std::round(static_cast<float>(image_height) * g.scale);
  // With 5 spare pixels, floor(2.5) leaves 2 on the left and 3 on the right.
  g.offset_x = std::floor((static_cast<float>(g.width) - g.scaled_width) * 0.5f);
  g.offset_y = std::floor((static_cast<float>(g.height) - g.scaled_height) * 0.5f);
  return g;
}

stream_contract::PointerGeometry pointer_geometry(const CanvasGeometry& canvas, std::uint32_t image_width,
                                                  std::uint32_t image_height, std::int32_t origin_x,
                                                  std::int32_t origin_y) {
  stream_contract::PointerGeometry geometry;
  geometry.offset_x = canvas.offset_x;
  geometry.offset_y = canvas.offset_y;
  geometry.visible_width = canvas.scaled_width;
  geometry.visible_height = canvas.scaled_height;
  // These two carry the canvas size in pixels, not a ratio.
  geometry.scale_x = canvas.width;
  geometry.scale_y = canvas.height;
  geometry.output_width = image_width;
  geometry.output_height = image_height;
  geometry.origin_x = origin_x;
  geometry.origin_y = origin_y;
  return geometry;
}

void publish_pointer_geometry(stream_contract::StreamLifecycle& lifecycle,
                              const stream_contract::PointerGeometry& geometry) {
  lifecycle.pointer_geometry.set(geometry);
  // Raised last, so whoever waits for 1 finds the geometry already set.
  lifecycle.setup_done.store(1);
}

}  // namespace larkspool::stream_capture
