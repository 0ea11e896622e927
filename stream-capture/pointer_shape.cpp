// Pointer shapes into layers.
#include "stream-capture/pointer_shape.h"

namespace larkspool::stream_capture {

namespace {

std::uint8_t byte_at(std::span<const std::uint8_t> bytes, std::size_t index) {
  return index < bytes.size() ? bytes[index] : 0;
}

CursorLayer empty_layer(CursorLayerKind kind, std::uint32_t width, std::uint32_t height) {
  return CursorLayer{kind, width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 0)};
}

}  // namespace

std::vector<CursorLayer> convert_pointer_shape(std::uint32_t type, std::uint32_t width, std::uint32_t height,
                                               std::uint32_t pitch, std::span<const std::uint8_t> bytes) {
  namespace kind = pointer_shape_type;
  std::vector<CursorLayer> layers;
  if (type == kind::monochrome) {
    std::uint32_t rows = height / 2;  // AND mask rows, then XOR mask rows
    auto and_layer = empty_layer(CursorLayerKind::And, width, rows);
    auto xor_layer = empty_layer(CursorLayerKind::Xor, width, rows);
    for (std::uint32_t y = 0; y < rows; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        auto bit = [&](std::uint32_t row) {
          return (byte_at(bytes, std::size_t(row) * pitch + x / 8) >> (7 - x % 8)) & 1;
        };
        std::uint8_t and_value = bit(y) ? 0xFF : 0;
        std::uint8_t xor_value = bit(y + rows) ? 0xFF : 0;
        std::uint8_t* a = &and_layer.pixels[(std::size_t(y) * width + x) * 4];
        std::uint8_t* b = &xor_layer.pixels[(std::size_t(y) * width + x) * 4];
        a[0] = a[1] = a[2] = and_value;
        a[3] = 0xFF;
        b[0] = b[1] = b[2] = xor_value;
        b[3] = 0xFF;
      }
    }
    layers.push_back(std::move(and_layer));
    layers.push_back(std::move(xor_layer));
    return layers;
  }
  if (type == kind::masked_color) {
    auto blend = empty_layer(CursorLayerKind::Blend, width, height);
    auto xor_layer = empty_layer(CursorLayerKind::Xor, width, height);
    bool any_blend = false, any_xor = false;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::size_t source = std::size_t(y) * pitch + std::size_t(x) * 4;
        std::size_t target = (std::size_t(y) * width + x) * 4;
        bool to_xor = byte_at(bytes, source + 3) == 0xFF;
        auto& layer = to_xor ? xor_layer : blend;
        for (int c = 0; c < 3; ++c) layer.pixels[target + c] = byte_at(bytes, source + c);
        layer.pixels[target + 3] = to_xor ? 0 : 0xFF;
        (to_xor ? any_xor : any_blend) = true;
      }
    }
    if (any_blend) layers.push_back(std::move(blend));
    if (any_xor) layers.push_back(std::move(xor_layer));
    return layers;
  }
  auto blend = empty_layer(CursorLayerKind::Blend, width, height);
  bool premultiplied = type == kind::premultiplied;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::size_t source = std::size_t(y) * pitch + std::size_t(x) * 4;
      std::uint8_t* out = &blend.pixels[(std::size_t(y) * width + x) * 4];
      unsigned alpha = byte_at(bytes, source + 3);
      for (int c = 0; c < 3; ++c) {
        unsigned value = byte_at(bytes, source + c);
        out[c] = static_cast<std::uint8_t>(premultiplied ? value : (value * alpha + 127) / 255);
      }
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  layers.push_back(std::move(blend));
  return layers;
}

}  // namespace larkspool::stream_capture
