// Draws the page's background picture: a dark field with two faint accent glows, soft contour
// rings and a fine grain, written as a baseline JPEG. Deterministic, so every build carries the
// same bytes. Usage: gen-background <out.jpg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace {

constexpr int width = 2790;
constexpr int height = 1504;

struct Glow {
  double x, y, radius;
  double r, g, b;  // added at the centre, 0..255
};

// A small fixed generator: the grain must not change between builds.
struct Grain {
  std::uint32_t state = 0x9e3779b9u;
  double next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return (state & 0xffff) / 65535.0 - 0.5;
  }
};

unsigned char clamp_byte(double v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen-background <out.jpg>\n");
    return 2;
  }
  const Glow glows[] = {
      {0.78 * width, 0.22 * height, 0.55 * width, 26, 29, 8},  // the accent, far right
      {0.18 * width, 0.86 * height, 0.45 * width, 8, 20, 17},  // a cool green, low left
  };
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  Grain grain;

  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, out);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 88, TRUE);
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double r = 6, g = 7, b = 8;
      for (const auto& glow : glows) {
        double d = std::hypot(x - glow.x, y - glow.y) / glow.radius;
        double k = d < 1 ? (1 - d) * (1 - d) : 0;
        r += glow.r * k;
        g += glow.g * k;
        b += glow.b * k;
        // Contour rings around each glow, fading out with distance.
        double ring = std::cos(d * 48) > 0.985 ? 5 * k : 0;
        r += ring;
        g += ring;
        b += ring;
      }
      double n = grain.next() * 5;
      row[3 * x] = clamp_byte(r + n);
      row[3 * x + 1] = clamp_byte(g + n);
      row[3 * x + 2] = clamp_byte(b + n);
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(out) == 0 ? 0 : 1;
}
