// The pointer as drawable layers: a cursor image becomes one to two B, G, R, A images,
// each drawn with its own blend (premultiplied over, AND, XOR).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace larkspool::stream_capture {

enum class CursorLayerKind : std::uint8_t { Blend = 0, And = 1, Xor = 2 };

struct CursorLayer {
  CursorLayerKind kind = CursorLayerKind::Blend;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // B, G, R, A; width x height x 4

  bool operator==(const CursorLayer&) const = default;
};

// The pointer as composition draws it.
struct PointerState {
  std::vector<CursorLayer> layers;
  std::int32_t x = 0, y = 0;  // top-left of the shape, output-relative
  bool visible = false;
};

// Shape kinds: two masks, colour with an XOR mask in its alpha, plain colour, and the X cursor's
// colour premultiplied by its alpha (what the capture hands).
namespace pointer_shape_type {
inline constexpr std::uint32_t monochrome = 1;
inline constexpr std::uint32_t color = 2;
inline constexpr std::uint32_t masked_color = 4;
inline constexpr std::uint32_t premultiplied = 0x100;
}  // namespace pointer_shape_type

// Shape type (monochrome 1, masked colour 4, the X cursor's premultiplied colour, anything else
// colour), its size as reported, its row pitch and bytes. Bytes past the data read as 0.
std::vector<CursorLayer> convert_pointer_shape(std::uint32_t type, std::uint32_t width, std::uint32_t height,
                                               std::uint32_t pitch, std::span<const std::uint8_t> bytes);

}  // namespace larkspool::stream_capture
