// Golden frames: every kernel set against the reference, code for code in NV12 and within one code
// in P010; black bars.
#include "stream-capture/tests/compositor_pictures.h"

namespace larkspool::stream_capture {
namespace {

using namespace compositor_pictures;

struct GoldenCase {
  const char* name;
  std::uint32_t capture_width, capture_height, request_width, request_height;
  bool pointer;
  float dither;
};

constexpr GoldenCase golden_cases[] = {
    {"same size", 96, 64, 96, 64, false, 1.0f},
    {"same size, pointer", 96, 64, 96, 64, true, 1.0f},
    {"same size, pointer, dither off", 96, 64, 96, 64, true, 0.0f},
    {"width off the vector grain", 50, 30, 50, 30, true, 1.0f},
    {"scaled down, bars above and below", 203, 117, 160, 120, true, 1.0f},
    {"scaled up, bars left and right", 64, 48, 161, 91, true, 0.0f},
    {"scaled down, dither 0.5", 256, 108, 192, 108, true, 0.5f},
};

TEST(ComposeFrame, Nv12EqualsTheReferenceCodeForCode) {
  for (const auto& c : golden_cases) {
    SCOPED_TRACE(c.name);
    auto image = test_picture(c.capture_width, c.capture_height, 7);
    PointerState pointer = c.pointer ? test_pointer(int(c.capture_width) - 9, 5) : PointerState{};
    auto reference = reference_compose(image.view(), pointer, c.request_width, c.request_height, normal_stream(),
                                       c.dither);
    for (const auto* kernels : kernel_sets()) {
      for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(std::string(kernels->name) + " threads " + std::to_string(threads));
        auto compositor = Compositor::build(CapturePixelFormat::bgra8(), c.capture_width, c.capture_height,
                                            c.request_width, c.request_height, normal_stream(), c.dither,
                                            {threads, kernels, c.dither, 1, false});
        ASSERT_TRUE(compositor.has_value());
        (*compositor)->compose_frame(image.view(), pointer);
        EXPECT_EQ(largest_difference((*compositor)->output(), reference), 0);
        EXPECT_EQ((*compositor)->cursor_draws(), c.pointer ? 1u : 0u);
      }
    }
  }
}

// Flat colour puts exact ties of the dithered arithmetic (black, white, grey at one dither position)
// in every chunk of a row; the kernels must still give the reference's codes, at any width.
TEST(ComposeFrame, FlatColoursEqualTheReferenceCodeForCode) {
  struct Flat {
    const char* name;
    std::uint8_t b, g, r;
  };
  constexpr Flat flats[] = {{"black", 0, 0, 0},           {"white", 255, 255, 255},     {"grey 0x55", 85, 85, 85},
                            {"grey 0x80", 128, 128, 128}, {"grey 0xaa", 170, 170, 170}, {"blue-ish", 200, 60, 30}};
  for (std::uint32_t width : {256u, 250u}) {
    for (const auto& flat : flats) {
      SCOPED_TRACE(std::string(flat.name) + " width " + std::to_string(width));
      ImageBuffer image(width, 8, 4);
      for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
          auto* p = reinterpret_cast<std::uint8_t*>(image.row(y)) + x * 4;
          p[0] = flat.b;
          p[1] = flat.g;
          p[2] = flat.r;
          p[3] = std::uint8_t(x);
        }
      auto reference = reference_compose(image.view(), PointerState{}, width, 8, normal_stream(), 1.0f);
      for (const auto* kernels : kernel_sets()) {
        SCOPED_TRACE(kernels->name);
        auto compositor = Compositor::build(CapturePixelFormat::bgra8(), width, 8, width, 8, normal_stream(), 1.0f,
                                            {1, kernels});
        ASSERT_TRUE(compositor.has_value());
        (*compositor)->compose_frame(image.view(), PointerState{});
        EXPECT_EQ(largest_difference((*compositor)->output(), reference), 0);
      }
    }
  }
}

TEST(ComposeFrame, P010IsWithinOneCodeOfTheReference) {
  // At the image's own size the kernels read the image, the rows under the pointer (a pair half
  // under it included) through the planes.
  struct Case {
    const char* name;
    std::uint32_t capture_width, request_width, request_height;
    std::int32_t pointer_y;
  } cases[] = {{"same size", 96, 96, 64, 30},
               {"same size, pointer from an odd row", 96, 96, 64, 21},
               {"same size, width off the vector grain", 90, 90, 64, 30},
               {"width off the vector grain", 96, 90, 64, 30},
               {"scaled with bars", 96, 120, 100, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = test_picture(c.capture_width, 64, 11);
    auto pointer = test_pointer(40, c.pointer_y);
    auto reference = reference_compose(image.view(), pointer, c.request_width, c.request_height, hdr_stream(), 1.0f);
    for (const auto* kernels : kernel_sets()) {
      auto compositor = Compositor::build(CapturePixelFormat::bgra8(), c.capture_width, 64, c.request_width,
                                          c.request_height, hdr_stream(), 1.0f, {2, kernels});
      ASSERT_TRUE(compositor.has_value());
      (*compositor)->compose_frame(image.view(), pointer);
      EXPECT_TRUE((*compositor)->output().ten_bit);
      EXPECT_LE(largest_difference((*compositor)->output(), reference), 1) << kernels->name;
    }
  }
}

// The curve by octaves, evaluated as the kernels do, against the curve itself over every argument
// an 8-bit canvas makes at a few SDR whites; too dim a white leaves it to the table.
TEST(ComposeFrame, TheCurveByOctavesStaysWithinAFiftiethOfACode) {
  for (float nits : {80.0f, 203.0f, 1000.0f, 10000.0f}) {
    SCOPED_TRACE(nits);
    detail::P010Constants k;
    Csc csc = build_csc_constants(csc_params(StreamColour{true, 2, false, nits}), 1.0f);
    const std::array<float, 4>* rows[3] = {&csc.m2020_r, &csc.m2020_g, &csc.m2020_b};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) k.m2020[i][j] = (*rows[i])[j];
    k.nits_scale = 80.0f / 10000.0f;
    for (std::uint32_t v = 0; v < 256; ++v) k.linear8[v] = srgb_decode(unorm8(v)) * csc.opts[2];
    detail::prepare_pq_poly(k);
    ASSERT_TRUE(k.pq_poly_usable);
    auto poly = [&](float x) {
      std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
      int octave = std::clamp(int(bits >> 23) - 127 - detail::P010Constants::pq_low_octave, 0,
                              detail::P010Constants::pq_octaves - 1);
      float t = std::bit_cast<float>((bits & 0x7FFFFFu) | 0x3F800000u) - 1.5f;
      float v = k.pq_poly[4][octave];
      for (int d = 3; d >= 0; --d) v = v * t + k.pq_poly[d][octave];
      return v;
    };
    double worst = 0;
    // Every colour of a coarse grid through the matrix, and every code of one channel alone.
    for (int r = 0; r < 256; r += 5)
      for (int g = 0; g < 256; g += 5)
        for (int b = 0; b < 256; b += 3) {
          if ((r | g | b) == 0) continue;
          for (const auto& m : k.m2020) {
            float x = (k.linear8[r] * m[0] + k.linear8[g] * m[1] + k.linear8[b] * m[2]) * k.nits_scale;
            worst = std::max(worst, std::fabs(double(poly(x)) - double(pq_encode(x))) * 1023.0);
          }
        }
    for (int code = 1; code < 256; ++code) {
      float x = k.linear8[code] * k.m2020[0][2] * k.nits_scale;
      worst = std::max(worst, std::fabs(double(poly(x)) - double(pq_encode(x))) * 1023.0);
    }
    EXPECT_LT(worst, 0.05);
  }
  detail::P010Constants dim;  // a white of under a hundredth of a nit: its darkest codes fall below the octaves
  dim.m2020[0][0] = dim.m2020[1][1] = dim.m2020[2][2] = 1.0f;
  dim.m2020[0][1] = dim.m2020[0][2] = dim.m2020[1][0] = dim.m2020[1][2] = dim.m2020[2][0] = dim.m2020[2][1] = 1e-3f;
  for (std::uint32_t v = 0; v < 256; ++v) dim.linear8[v] = srgb_decode(unorm8(v)) * 1e-4f;
  detail::prepare_pq_poly(dim);
  EXPECT_FALSE(dim.pq_poly_usable);
}

TEST(ComposeFrame, BarsAreBlackAtLuma16) {
  // 2560 x 1080 into 1920 x 1080: the image is 1920 x 810 at (0, 135).
  ImageBuffer image(2560, 1080, 4);
  std::memset(image.data(), 0xFF, image.pitch() * 1080);
  auto compositor = Compositor::build(CapturePixelFormat::bgra8(), 2560, 1080, 1920, 1080, normal_stream(), 1.0f);
  ASSERT_TRUE(compositor.has_value());
  (*compositor)->compose_frame(image.view(), PointerState{});
  const auto& frame = (*compositor)->output();
  for (std::uint32_t y : {0u, 134u, 945u, 1079u}) {
    SCOPED_TRACE(y);
    for (std::uint32_t x : {0u, 960u, 1919u}) EXPECT_EQ(luma_at(frame, x, y), 16);
  }
  // Blocks wholly in the bars (rows 134 and 945 share theirs with the image).
  for (std::uint32_t j : {0u, 66u, 473u, 539u}) {
    SCOPED_TRACE(j);
    for (std::uint32_t i : {0u, 100u, 959u}) {
      EXPECT_EQ(chroma_at(frame, i, j, 0), 128);
      EXPECT_EQ(chroma_at(frame, i, j, 1), 128);
    }
  }
  // White at the image's first and last rows, where the dither adds nothing to a full level.
  EXPECT_EQ(luma_at(frame, 961, 135), 235);
  EXPECT_EQ(luma_at(frame, 961, 944), 235);
}

TEST(ComposeFrame, DitherSparesExactBlackOnlyInNormalStreams) {
  auto flat = [](std::uint8_t level) {
    ImageBuffer image(8, 8, 4);
    for (std::uint32_t y = 0; y < 8; ++y)
      for (std::uint32_t x = 0; x < 8; ++x) {
        auto* p = reinterpret_cast<std::uint8_t*>(image.row(y)) + x * 4;
        p[0] = p[1] = p[2] = level;
        p[3] = 255;
      }
    return image;
  };
  auto distinct_luma = [&](std::uint8_t level, const StreamColour& colour, float amplitude) {
    auto image = flat(level);
    auto compositor = Compositor::build(CapturePixelFormat::bgra8(), 8, 8, 8, 8, colour, amplitude);
    (*compositor)->compose_frame(image.view(), PointerState{});
    std::set<std::uint16_t> codes;
    for (std::uint32_t y = 0; y < 8; ++y)
      for (std::uint32_t x = 0; x < 8; ++x) codes.insert(luma_at((*compositor)->output(), x, y));
    return codes;
  };
  struct Case {
    const char* name;
    std::uint8_t level;
    StreamColour colour;
    float amplitude;
    std::size_t codes;
  } cases[] = {
      {"black, normal stream: no dither", 0, normal_stream(), 2.0f, 1},
      {"black, HDR stream: dithered", 0, hdr_stream(), 2.0f, 2},
      {"grey, dither off", 128, normal_stream(), 0.0f, 1},
      {"grey, dither on", 128, normal_stream(), 2.0f, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto codes = distinct_luma(c.level, c.colour, c.amplitude);
    if (c.codes == 1)
      EXPECT_EQ(codes.size(), 1u);
    else
      EXPECT_GE(codes.size(), c.codes);
  }
  EXPECT_EQ(*distinct_luma(0, normal_stream(), 2.0f).begin(), 16);
}

}  // namespace
}  // namespace larkspool::stream_capture
