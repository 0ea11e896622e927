// Pointer shapes into layers.
#include "stream-capture/pointer_shape.h"

#include <gtest/gtest.h>

#include "platform/capture/capture.h"

namespace larkspool::stream_capture {
namespace {

namespace kind = pointer_shape_type;

TEST(ConvertPointerShape, ColourIsPremultiplied) {
  // One pixel per alpha worth checking; (c × a + 127) / 255 with integer division.
  std::vector<std::uint8_t> bytes = {200, 100, 255, 128, 255, 255, 255, 0, 10, 20, 30, 255, 255, 0, 1, 1};
  auto layers = convert_pointer_shape(kind::color, 4, 1, 16, bytes);
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].kind, CursorLayerKind::Blend);
  EXPECT_EQ(layers[0].pixels, (std::vector<std::uint8_t>{100, 50, 128, 128, 0, 0, 0, 0, 10, 20, 30, 255, 1, 0, 0, 1}));
}

TEST(ConvertPointerShape, TheXCursorArrivesPremultiplied) {
  std::vector<std::uint8_t> bytes = {64, 32, 16, 128};
  auto layers = convert_pointer_shape(kind::premultiplied, 1, 1, 4, bytes);
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].pixels, bytes);
}

TEST(ConvertPointerShape, MonochromeOfHeight64GivesTwo32RowLayers) {
  // 32 x 64: AND rows then XOR rows, 4 bytes a row; bit x is bit 7 − x mod 8 of byte x / 8.
  std::vector<std::uint8_t> bytes(4 * 64, 0);
  bytes[0] = 0x80;           // AND row 0, x = 0
  bytes[4 * 32 + 1] = 0x01;  // XOR row 0, x = 15
  auto layers = convert_pointer_shape(kind::monochrome, 32, 64, 4, bytes);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].kind, CursorLayerKind::And);
  EXPECT_EQ(layers[1].kind, CursorLayerKind::Xor);
  for (const auto& layer : layers) {
    EXPECT_EQ(layer.width, 32u);
    EXPECT_EQ(layer.height, 32u);
  }
  auto pixel = [](const CursorLayer& l, int x, int y) {
    const auto* p = &l.pixels[(y * l.width + x) * 4];
    return std::vector<std::uint8_t>(p, p + 4);
  };
  EXPECT_EQ(pixel(layers[0], 0, 0), (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(layers[0], 1, 0), (std::vector<std::uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(layers[1], 15, 0), (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(layers[1], 14, 0), (std::vector<std::uint8_t>{0, 0, 0, 255}));
}

TEST(ConvertPointerShape, MaskedColour) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<CursorLayerKind> kinds;
  } cases[] = {
      {"no 0xFF mask byte: one blend layer", {1, 2, 3, 0, 4, 5, 6, 0x7F}, {CursorLayerKind::Blend}},
      {"all 0xFF: one XOR layer", {1, 2, 3, 0xFF, 4, 5, 6, 0xFF}, {CursorLayerKind::Xor}},
      {"both", {1, 2, 3, 0xFF, 4, 5, 6, 0}, {CursorLayerKind::Blend, CursorLayerKind::Xor}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layers = convert_pointer_shape(kind::masked_color, 2, 1, 8, c.bytes);
    ASSERT_EQ(layers.size(), c.kinds.size());
    for (std::size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(layers[i].kind, c.kinds[i]);
  }
  auto both = convert_pointer_shape(kind::masked_color, 2, 1, 8, cases[2].bytes);
  EXPECT_EQ(both[0].pixels, (std::vector<std::uint8_t>{0, 0, 0, 0, 4, 5, 6, 255}));
  EXPECT_EQ(both[1].pixels, (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
}

TEST(ConvertPointerShape, BytesPastTheDataReadAsZero) {
  auto layers = convert_pointer_shape(kind::color, 2, 2, 8, std::vector<std::uint8_t>{9, 9, 9, 255});
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].pixels, (std::vector<std::uint8_t>{9, 9, 9, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace larkspool::stream_capture
