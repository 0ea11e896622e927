// Without dither, NV12 agrees with two independent converters within one code: ffmpeg's scaler
// (BT.709, limited range) and libyuv (BT.601, limited range).
#include <libyuv/convert_from_argb.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/process/process.h"
#include "stream-capture/compositor.h"

namespace larkspool::stream_capture {
namespace {

// Both sizes are even, as NV12 holds one chroma pair for each 2 x 2 block. A width of 256 lets x
// itself serve as a byte value, and a height of 128 keeps y * 2 at or below 254.
constexpr std::uint32_t width = 256, height = 128;

// Smooth colour ramps over the whole range of each channel: chroma changes slowly, so a
// converter's own chroma filter and a 2 x 2 mean agree.
ImageBuffer picture() {
  ImageBuffer image(width, height, 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = reinterpret_cast<std::uint8_t*>(image.row(y)) + x * 4;
      // Bytes lie in memory as B, G, R, A, the order both peers are told to read: ffmpeg as bgra,
      // libyuv as ARGB, which it names from the high byte of a little-endian word.
      p[0] = std::uint8_t(x);
      p[1] = std::uint8_t(y * 2);
      p[2] = std::uint8_t(255 - (x + y) / 2);
      p[3] = 255;
    }
  return image;
}

// The compositor as the stream builds it, with no dither.
std::unique_ptr<Compositor> undithered(std::uint8_t matrix) {
  CompositorOptions options;
  options.dither_amplitude = 0.0f;
  // Matrix 0 selects BT.601 and 1 selects BT.709; the second false asks for limited range, so each
  // test's matrix has to match its peer.
  auto compositor = build_compositor(CapturePixelFormat::bgra8(), width, height, width, height,
                                     StreamColour{false, matrix, false, 203.0f}, options);
  EXPECT_TRUE(compositor.has_value());
  // Confirms that the zero amplitude reached the conversion constants; dither left on would shift
  // codes by position and spoil the comparison.
  EXPECT_EQ((*compositor)->csc().opts[0], 0.0f);
  return std::move(*compositor);
}

// The largest difference, with where it is when it is more than one code.
int worst_difference(const VideoFrame& ours, const std::uint8_t* y, const std::uint8_t* uv) {
  int worst = 0;
  auto check = [&](const char* plane, std::uint32_t row, std::uint32_t x, int a, int b) {
    int d = std::abs(a - b);
    // Reports a difference only when it beats the worst so far, so a broad mismatch does not flood
    // the log: differences of 2, 2, 5, 3 give two reports, for 2 and 5. The failure is non-fatal
    // and the scan goes on.
    if (d > 1 && d > worst) ADD_FAILURE() << plane << " row " << row << " column " << x << ": " << a << " vs " << b;
    worst = std::max(worst, d);
  };
  for (std::uint32_t row = 0; row < height; ++row)
    for (std::uint32_t x = 0; x < width; ++x)
      check("luma", row, x, std::to_integer<int>(ours.luma.row(row)[x]), y[row * width + x]);
  // Chroma has half the rows but still width bytes in each, U and V alternating, so x counts
  // bytes: column 5 is the V of block 2.
  for (std::uint32_t row = 0; row < height / 2; ++row)
    for (std::uint32_t x = 0; x < width; ++x)
      check("chroma", row, x, std::to_integer<int>(ours.chroma.row(row)[x]), uv[row * width + x]);
  return worst;
}

TEST(ConversionPeers, Bt709LimitedMatchesFfmpeg) {
  auto image = picture();
  auto dir = std::filesystem::temp_directory_path() / ("larkspool-ffmpeg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the stream, flushing the file before ffmpeg opens it.
    std::ofstream out(dir / "in.bgra", std::ios::binary);
    // Only width * 4 bytes of each row are written, since raw video has no room for row padding.
    for (std::uint32_t y = 0; y < height; ++y) out.write(reinterpret_cast<const char*>(image.row(y)), width * 4);
  }
  // Raw video carries no header, so the format and size ahead of -i describe the input, while the
  // options after it shape the output.
  auto result = platform::run_and_wait({"ffmpeg",
                                        "-nostdin",
                                        "-loglevel",
                                        "error",
                                        "-y",
                                        "-f",
                                        "rawvideo",
                                        "-pix_fmt",
                                        "bgra",
                                        "-s",
                                        std::to_string(width) + "x" + std::to_string(height),
                                        "-i",
                                        (dir / "in.bgra").string(),
                                        "-vf",
                                        "scale=out_color_matrix=bt709:out_range=tv",
                                        "-pix_fmt",
                                        "nv12",
                                        "-f",
                                        "rawvideo",
                                        (dir / "out.nv12").string()},
                                       std::chrono::seconds(60));
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  ASSERT_EQ(result->exit_code, 0) << result->err;
  std::ifstream in(dir / "out.nv12", std::ios::binary);
  // 32768 luma bytes followed by 16384 chroma bytes, 49152 in all; a shorter file fails the gcount
  // check below.
  std::vector<std::uint8_t> nv12(width * height * 3 / 2);
  in.read(reinterpret_cast<char*>(nv12.data()), std::streamsize(nv12.size()));
  ASSERT_EQ(in.gcount(), std::streamsize(nv12.size()));
  std::filesystem::remove_all(dir);

  auto compositor = undithered(1);
  compositor->compose_frame(image.view(), PointerState{});
  EXPECT_LE(worst_difference(compositor->output(), nv12.data(), nv12.data() + width * height), 1);
}

TEST(ConversionPeers, Bt601LimitedMatchesLibyuv) {
  auto image = picture();
  std::vector<std::uint8_t> y(width * height), uv(width * height / 2);
  // The source stride is the buffer's own pitch, while both output planes are packed at width
  // bytes a row, as worst_difference indexes them.
  ASSERT_EQ(libyuv::ARGBToNV12(reinterpret_cast<const std::uint8_t*>(image.data()), int(image.pitch()), y.data(),
                               int(width), uv.data(), int(width), int(width), int(height)),
            0);
  auto compositor = undithered(0);
  compositor->compose_frame(image.view(), PointerState{});
  EXPECT_LE(worst_difference(compositor->output(), y.data(), uv.data()), 1);
}

}  // namespace
}  // namespace larkspool::stream_capture
