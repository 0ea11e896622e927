// The cursor's image into the layer drawn.
#include "stream-capture/pointer_shape.h"

#include <gtest/gtest.h>

namespace larkspool::stream_capture {
namespace {

// The bytes go in as given, with no padding to width * height * 4, so a test can hand over an
// image shorter than its size says.
platform::CursorImage image_of(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes) {
  platform::CursorImage image{width, height, 0, 0, {}};
  for (auto b : bytes) image.pixels.push_back(std::byte{b});
  return image;
}

// Colour 64 at alpha 128 must stay 64: multiplying by alpha again would give about 32, dividing it
// out about 128.
TEST(CursorLayer, TheXCursorIsDrawnAsItArrivesPremultiplied) {
  std::vector<std::uint8_t> bytes = {64, 32, 16, 128, 0, 0, 0, 0};
  auto layer = cursor_layer(image_of(2, 1, bytes));
  EXPECT_EQ(layer.width, 2u);
  EXPECT_EQ(layer.height, 1u);
  EXPECT_EQ(layer.pixels, bytes);
}

// A 2 x 2 image needs 16 bytes and gets 4, so the other 12 must come out as zeros.
TEST(CursorLayer, PixelsPastTheImagesBytesAreTransparent) {
  auto layer = cursor_layer(image_of(2, 2, {9, 9, 9, 255}));
  EXPECT_EQ(layer.pixels, (std::vector<std::uint8_t>{9, 9, 9, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace larkspool::stream_capture
