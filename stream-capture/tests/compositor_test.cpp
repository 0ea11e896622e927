// Golden frames: every kernel set against the reference, code for code in NV12 and within one code
// in P010; black bars; an HDR desktop brought down to SDR keeps its SDR white.
#include "stream-capture/compositor.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "compose_reference.h"
#include "stream-capture/colour_math.h"
#include "stream-capture/detail/compose_kernels.h"

namespace larkspool::stream_capture {
namespace {

using testing::reference_compose;

// Gradients, noise, an exactly black block and a white block.
ImageBuffer test_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  ImageBuffer image(width, height, 4);
  std::mt19937 random(seed);
  for (std::uint32_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint8_t*>(image.row(y));
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = row + x * 4;
      if (x < width / 4 && y < height / 3) {
        p[0] = p[1] = p[2] = 0;
      } else if (x > width * 3 / 4 && y > height * 2 / 3) {
        p[0] = p[1] = p[2] = 255;
      } else if (y % 2 == 0) {
        p[0] = std::uint8_t(x * 255 / width);
        p[1] = std::uint8_t(y * 255 / height);
        p[2] = std::uint8_t((x + y) * 3);
      } else {
        p[0] = std::uint8_t(random());
        p[1] = std::uint8_t(random());
        p[2] = std::uint8_t(random());
      }
      p[3] = 255;
    }
  }
  return image;
}

// A colour arrow (premultiplied, soft edges), and an AND/XOR pair from a monochrome shape.
PointerState test_pointer(std::int32_t x, std::int32_t y) {
  PointerState pointer;
  pointer.visible = true;
  pointer.x = x;
  pointer.y = y;
  CursorLayer blend{CursorLayerKind::Blend, 13, 17, std::vector<std::uint8_t>(13 * 17 * 4)};
  for (std::uint32_t i = 0; i < 13 * 17; ++i) {
    std::uint8_t alpha = std::uint8_t(i * 7);
    blend.pixels[i * 4 + 0] = std::uint8_t(std::min<unsigned>(alpha, i * 3 % 256));
    blend.pixels[i * 4 + 1] = std::uint8_t(std::min<unsigned>(alpha, 200));
    blend.pixels[i * 4 + 2] = std::uint8_t(alpha / 2);
    blend.pixels[i * 4 + 3] = alpha;
  }
  pointer.layers.push_back(blend);
  std::vector<std::uint8_t> mono(2 * 8 * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = std::uint8_t(0x5A ^ (i * 37));
  for (auto& layer : convert_pointer_shape(1, 16, 16, 2, mono)) pointer.layers.push_back(layer);
  return pointer;
}

std::vector<const detail::ComposeKernels*> kernel_sets() {
  std::vector<const detail::ComposeKernels*> sets{&detail::generic_compose_kernels()};
  if (auto* k = detail::sse41_compose_kernels()) sets.push_back(k);
  if (auto* k = detail::avx2_compose_kernels()) sets.push_back(k);
  if (auto* k = detail::avx_vnni_compose_kernels()) sets.push_back(k);
  if (auto* k = detail::avx512_compose_kernels()) sets.push_back(k);
  if (auto* k = detail::avx512_vnni_compose_kernels()) sets.push_back(k);
  return sets;
}

std::uint16_t luma_at(const VideoFrame& frame, std::uint32_t x, std::uint32_t y) {
  if (!frame.ten_bit) return std::to_integer<std::uint8_t>(frame.luma.row(y)[x]);
  std::uint16_t v;
  std::memcpy(&v, frame.luma.row(y) + x * 2, 2);
  return v >> 6;
}

std::uint16_t chroma_at(const VideoFrame& frame, std::uint32_t i, std::uint32_t j, int component) {
  if (!frame.ten_bit) return std::to_integer<std::uint8_t>(frame.chroma.row(j)[i * 2 + component]);
  std::uint16_t v;
  std::memcpy(&v, frame.chroma.row(j) + (i * 2 + component) * 2, 2);
  return v >> 6;
}

// The largest difference from the reference over every sample.
int largest_difference(const VideoFrame& frame, const testing::ReferenceFrame& reference) {
  EXPECT_EQ(frame.width, reference.width);
  EXPECT_EQ(frame.height, reference.height);
  int worst = 0;
  for (std::uint32_t y = 0; y < frame.height; ++y)
    for (std::uint32_t x = 0; x < frame.width; ++x)
      worst = std::max(worst, std::abs(int(luma_at(frame, x, y)) - int(reference.y[std::size_t(y) * frame.width + x])));
  for (std::uint32_t j = 0; j < frame.height / 2; ++j)
    for (std::uint32_t i = 0; i < frame.width / 2; ++i)
      for (int c = 0; c < 2; ++c)
        worst = std::max(worst, std::abs(int(chroma_at(frame, i, j, c)) -
                                         int(reference.uv[(std::size_t(j) * (frame.width / 2) + i) * 2 + c])));
  return worst;
}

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

StreamColour normal_stream(std::uint8_t matrix = 1) { return StreamColour{false, matrix, false, 203.0f}; }
StreamColour hdr_stream() { return StreamColour{true, 2, false, 203.0f}; }

TEST(ComposeFrame, Nv12EqualsTheReferenceCodeForCode) {
  for (const auto& c : golden_cases) {
    SCOPED_TRACE(c.name);
    auto image = test_picture(c.capture_width, c.capture_height, 7);
    PointerState pointer = c.pointer ? test_pointer(int(c.capture_width) - 9, 5) : PointerState{};
    auto reference = reference_compose(CapturePixelFormat::bgra8(), image.view(), pointer, c.request_width,
                                       c.request_height, normal_stream(), c.dither);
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
      auto reference = reference_compose(CapturePixelFormat::bgra8(), image.view(), PointerState{}, width, 8,
                                         normal_stream(), 1.0f);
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

TEST(ComposeFrame, TenBitAndHalfFloatDesktopsMatchTheReference) {
  // A 10-bit desktop in a normal stream, and an HDR desktop in a normal stream, code for code.
  ImageBuffer ten(40, 24, 4), half(40, 24, 8);
  std::mt19937 random(3);
  for (std::uint32_t y = 0; y < 24; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) {
      std::uint32_t v = (random() & 0x3FF) | ((random() & 0x3FF) << 10) | ((random() & 0x3FF) << 20) | (3u << 30);
      std::memcpy(ten.row(y) + x * 4, &v, 4);
      std::uint16_t h[4] = {float_to_half(float(random() % 4000) / 1000.0f), float_to_half(float(x) / 10.0f),
                            float_to_half(float(y) / 7.0f), 0x3C00};
      std::memcpy(half.row(y) + x * 8, h, 8);
    }
  struct Case {
    const char* name;
    CapturePixelFormat format;
    const ImageBuffer* image;
    std::uint32_t width, height;
  } cases[] = {{"10-bit", CapturePixelFormat::rgb10a2(), &ten, 40, 24},
               {"10-bit scaled", CapturePixelFormat::rgb10a2(), &ten, 30, 30},
               {"half float", CapturePixelFormat::rgba16_float(), &half, 40, 24},
               {"half float scaled", CapturePixelFormat::rgba16_float(), &half, 52, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamColour colour{false, 1, false, 240.0f};
    auto pointer = test_pointer(3, 4);
    auto reference = reference_compose(c.format, c.image->view(), pointer, c.width, c.height, colour, 1.0f);
    for (const auto* kernels : kernel_sets()) {
      auto compositor = Compositor::build(c.format, 40, 24, c.width, c.height, colour, 1.0f, {1, kernels});
      ASSERT_TRUE(compositor.has_value());
      (*compositor)->compose_frame(c.image->view(), pointer);
      EXPECT_EQ(largest_difference((*compositor)->output(), reference), 0) << kernels->name;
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
    auto reference = reference_compose(CapturePixelFormat::bgra8(), image.view(), pointer, c.request_width,
                                       c.request_height, hdr_stream(), 1.0f);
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

TEST(ComposeFrame, AnHdrDesktopInP010IsWithinOneCodeOfTheReference) {
  ImageBuffer half(48, 32, 8);
  std::mt19937 random(9);
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 48; ++x) {
      std::uint16_t h[4] = {float_to_half(float(random() % 12000) / 1000.0f), float_to_half(float(x) / 4.0f),
                            float_to_half(y < 4 ? 0.0f : float(y) / 9.0f), 0x3C00};
      std::memcpy(half.row(y) + x * 8, h, 8);
    }
  for (auto [w, h] : {std::pair{48u, 32u}, std::pair{64u, 30u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto pointer = test_pointer(20, 10);
    auto reference = reference_compose(CapturePixelFormat::rgba16_float(), half.view(), pointer, w, h, hdr_stream(),
                                       1.0f);
    for (const auto* kernels : kernel_sets()) {
      auto compositor = Compositor::build(CapturePixelFormat::rgba16_float(), 48, 32, w, h, hdr_stream(), 1.0f,
                                          {1, kernels});
      ASSERT_TRUE(compositor.has_value());
      (*compositor)->compose_frame(half.view(), pointer);
      EXPECT_LE(largest_difference((*compositor)->output(), reference), 1) << kernels->name;
    }
  }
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

TEST(ComposeFrame, AnHdrDesktopInANormalStreamKeepsItsSdrWhite) {
  // The same picture as 8-bit sRGB and as scRGB with SDR white at 3.0 (240 nits).
  auto picture = test_picture(64, 32, 5);
  ImageBuffer scrgb(64, 32, 8);
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(picture.row(y)) + x * 4;
      std::uint16_t h[4] = {float_to_half(srgb_decode(p[2] / 255.0f) * 3.0f),
                            float_to_half(srgb_decode(p[1] / 255.0f) * 3.0f),
                            float_to_half(srgb_decode(p[0] / 255.0f) * 3.0f), 0x3C00};
      std::memcpy(scrgb.row(y) + x * 8, h, 8);
    }
  StreamColour colour = decide_stream_colour(stream_contract::StreamParameters{},
                                             DisplayColourState{0, 240.0f, 1, 1, 0});
  ASSERT_EQ(colour.sdr_white_nits, 240.0f);
  auto sdr = Compositor::build(CapturePixelFormat::bgra8(), 64, 32, 64, 32, colour, 1.0f);
  auto hdr = Compositor::build(CapturePixelFormat::rgba16_float(), 64, 32, 64, 32, colour, 1.0f);
  ASSERT_TRUE(sdr.has_value() && hdr.has_value());
  (*sdr)->compose_frame(picture.view(), PointerState{});
  (*hdr)->compose_frame(scrgb.view(), PointerState{});
  const auto& a = (*sdr)->output();
  const auto& b = (*hdr)->output();
  int worst = 0;
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) worst = std::max(worst, std::abs(luma_at(a, x, y) - luma_at(b, x, y)));
  for (std::uint32_t j = 0; j < 16; ++j)
    for (std::uint32_t i = 0; i < 32; ++i)
      for (int c = 0; c < 2; ++c) worst = std::max(worst, std::abs(chroma_at(a, i, j, c) - chroma_at(b, i, j, c)));
  EXPECT_LE(worst, 1);
  EXPECT_EQ(luma_at(b, 63, 31), 235);  // the white block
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

bool same_planes(const VideoFrame& a, const VideoFrame& b) {
  std::size_t sample = a.ten_bit ? 2 : 1;
  for (std::uint32_t y = 0; y < a.height; ++y)
    if (std::memcmp(a.luma.row(y), b.luma.row(y), a.width * sample) != 0) return false;
  for (std::uint32_t y = 0; y < a.height / 2; ++y)
    if (std::memcmp(a.chroma.row(y), b.chroma.row(y), a.width * sample) != 0) return false;
  return true;
}

// The samples of a picture, row by row.
std::vector<std::byte> samples(const VideoFrame& frame) {
  std::size_t row = std::size_t(frame.width) * (frame.ten_bit ? 2 : 1);
  std::vector<std::byte> all;
  for (std::uint32_t y = 0; y < frame.height; ++y) all.insert(all.end(), frame.luma.row(y), frame.luma.row(y) + row);
  for (std::uint32_t y = 0; y < frame.height / 2; ++y)
    all.insert(all.end(), frame.chroma.row(y), frame.chroma.row(y) + row);
  return all;
}

// A composition told which rows changed makes what a whole one makes of the same image: the
// changed rows, and where the pointer was and is, made again; the rest kept. Each step changes
// the image in a few rows (told), moves the pointer (also off the canvas), or both. With two
// output pictures the steps go to either (each one's own pointer rows, and the rows changed while
// the other was made, made again), and a composition leaves the other picture as it was: the
// encoder may be reading it.
TEST(ComposeFrame, OnlyTheChangedRowsComposeToTheWholeComposition) {
  struct Case {
    const char* name;
    StreamColour colour;
    std::uint32_t request_width, request_height;
    unsigned pictures;
  } cases[] = {{"same size", normal_stream(), 96, 64, 1},
               {"scaled with bars", normal_stream(), 120, 100, 1},
               {"scaled down", normal_stream(), 64, 40, 1},
               {"halved", normal_stream(), 48, 32, 1},
               {"shrunk by 4/3", normal_stream(), 72, 48, 1},
               {"shrunk by 3", normal_stream(), 32, 22, 1},
               {"HDR at the same size", hdr_stream(), 96, 64, 1},
               {"HDR scaled", hdr_stream(), 120, 100, 1},
               {"same size, two pictures", normal_stream(), 96, 64, 2},
               {"scaled with bars, two pictures", normal_stream(), 120, 100, 2},
               {"scaled down, two pictures", normal_stream(), 64, 40, 2},
               {"shrunk by 3, two pictures", normal_stream(), 32, 22, 2},
               {"HDR at the same size, two pictures", hdr_stream(), 96, 64, 2},
               {"HDR scaled, two pictures", hdr_stream(), 120, 100, 2},
               {"enlarged by 2", normal_stream(), 192, 128, 1},
               {"enlarged by 3/2, two pictures", normal_stream(), 144, 96, 2}};
  struct Step {
    std::uint32_t first, end;  // the rows that change; first == end: none
    std::int32_t pointer_x, pointer_y;
    bool visible;
    std::size_t slot;  // with two pictures
  } steps[] = {{10, 13, 40, 30, true, 1}, {0, 1, 40, 30, true, 0},  {63, 64, 5, 50, true, 0},
               {20, 40, 5, 50, false, 1}, {5, 6, 60, 2, true, 1},   {0, 0, 60, -10, true, 0},
               {31, 33, 20, 58, true, 1}, {0, 64, 20, 58, true, 0}, {0, 0, 70, 30, true, 1},
               {44, 46, 10, 12, true, 1}, {0, 0, 10, 12, true, 0},  {0, 0, 10, 12, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = test_picture(96, 64, 5);
    auto build = [&](unsigned pictures) {
      auto built = Compositor::build(CapturePixelFormat::bgra8(), 96, 64, c.request_width, c.request_height, c.colour,
                                     1.0f, {2, nullptr, 1.0f, pictures});
      EXPECT_TRUE(built.has_value());
      return std::move(*built);
    };
    auto kept = build(c.pictures);
    ASSERT_EQ(kept->pictures(), c.pictures);
    kept->compose_frame(image.view(), test_pointer(40, 30));
    unsigned n = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE(n++);
      auto slot = c.pictures == 1 ? 0 : step.slot;
      auto changed = test_picture(96, 64, 100 + n);
      for (std::uint32_t y = step.first; y < step.end; ++y) std::memcpy(image.row(y), changed.row(y), 96 * 4);
      platform::ChangedRows rows;
      rows.add(step.first, step.end);
      auto pointer = test_pointer(step.pointer_x, step.pointer_y);
      pointer.visible = step.visible;
      auto other = c.pictures == 2 ? samples(kept->output(1 - slot)) : std::vector<std::byte>{};
      kept->compose_frame(image.view(), pointer, &rows, slot);
      auto whole = build(1);
      whole->compose_frame(image.view(), pointer);
      EXPECT_TRUE(same_planes(kept->output(slot), whole->output()));
      if (c.pictures == 2) {
        EXPECT_EQ(samples(kept->output(1 - slot)), other);
      }
    }
  }
}

// Smooth colour (where enlarging in Y'CbCr and in R'G'B' agree but for rounding), and with `blocks`
// a black block and a white block.
ImageBuffer smooth_picture(std::uint32_t width, std::uint32_t height, bool blocks = true) {
  ImageBuffer image(width, height, 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = reinterpret_cast<std::uint8_t*>(image.row(y)) + x * 4;
      bool black = blocks && x < width / 4 && y < height / 3;
      bool white = blocks && x > width * 3 / 4 && y > height * 2 / 3;
      p[0] = black ? 0 : white ? 255 : std::uint8_t(x * 160 / width + 40);
      p[1] = black ? 0 : white ? 255 : std::uint8_t(y * 180 / height + 30);
      p[2] = black ? 0 : white ? 255 : std::uint8_t((x + y) * 200 / (width + height) + 20);
      p[3] = 255;
    }
  return image;
}

// The largest difference between two pictures of one size, luma and chroma apart.
struct Differences {
  int luma = 0, chroma = 0;
};
Differences differences(const VideoFrame& a, const VideoFrame& b) {
  Differences d;
  for (std::uint32_t y = 0; y < a.height; ++y)
    for (std::uint32_t x = 0; x < a.width; ++x)
      d.luma = std::max(d.luma, std::abs(luma_at(a, x, y) - luma_at(b, x, y)));
  for (std::uint32_t j = 0; j < a.height / 2; ++j)
    for (std::uint32_t i = 0; i < a.width / 2; ++i)
      for (int c = 0; c < 2; ++c)
        d.chroma = std::max(d.chroma, std::abs(chroma_at(a, i, j, c) - chroma_at(b, i, j, c)));
  return d;
}

struct EnlargeCase {
  const char* name;
  std::uint32_t capture_width, capture_height, request_width, request_height;
};
constexpr EnlargeCase enlarge_cases[] = {
    {"by 2", 96, 64, 192, 128},
    {"by 3/2", 96, 64, 144, 96},
    {"by 4/3", 96, 54, 128, 72},
    {"by 5/4, bars above and below", 96, 64, 120, 100},
    {"bars left and right", 64, 48, 160, 90},
    {"rows past the vector blocks", 202, 34, 404, 68},
};

std::unique_ptr<Compositor> enlarger(const EnlargeCase& c, const detail::ComposeKernels* kernels, bool planes,
                                     unsigned threads = 2) {
  auto built = Compositor::build(CapturePixelFormat::bgra8(), c.capture_width, c.capture_height, c.request_width,
                                 c.request_height, normal_stream(), 1.0f, {threads, kernels, 1.0f, 1, planes});
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// An enlarged desktop converted at its size and its planes enlarged is the B, G, R, A canvas
// enlarged and converted, within two codes: the conversion is affine, so bilinear weights commute
// with it, and what is left is rounding, each path's twice (the canvas's 8-bit codes or the small
// planes', then the integer filter's, half a code each), and the dither made at the desktop's size
// against at the stream's. Luma is filtered alike, so that holds at edges too; chroma is not (the
// box of four enlarged pixels against the small box enlarged), which agree on smooth colour only.
// Every kernel set makes the generic set's codes.
TEST(ComposeFrame, EnlargedPlanesAreTheCanvasEnlargedWithinTwoCodes) {
  for (const auto& c : enlarge_cases) {
    SCOPED_TRACE(c.name);
    auto image = smooth_picture(c.capture_width, c.capture_height);
    auto reference = enlarger(c, &detail::generic_compose_kernels(), true);
    reference->compose_frame(image.view(), PointerState{});
    auto canvas = enlarger(c, &detail::generic_compose_kernels(), false);
    canvas->compose_frame(image.view(), PointerState{});
    EXPECT_LE(differences(reference->output(), canvas->output()).luma, 2);
    auto smooth = smooth_picture(c.capture_width, c.capture_height, false);
    auto a = enlarger(c, nullptr, true), b = enlarger(c, nullptr, false);
    a->compose_frame(smooth.view(), PointerState{});
    b->compose_frame(smooth.view(), PointerState{});
    auto d = differences(a->output(), b->output());
    EXPECT_LE(d.luma, 2);
    EXPECT_LE(d.chroma, 2);
    for (const auto* kernels : kernel_sets()) {
      SCOPED_TRACE(kernels->name);
      auto planes = enlarger(c, kernels, true, 3);
      planes->compose_frame(image.view(), PointerState{});
      EXPECT_TRUE(same_planes(planes->output(), reference->output()));
    }
  }
}

// Over enlarged planes the pointer is what the canvas path draws, code for code, wherever it
// changes the picture; the rest is the planes'.
TEST(ComposeFrame, ThePointerOverEnlargedPlanesIsTheCanvasPathsPointer) {
  for (const auto& c : enlarge_cases) {
    SCOPED_TRACE(c.name);
    auto image = smooth_picture(c.capture_width, c.capture_height);
    for (auto [px, py] : {std::pair{5, 3}, std::pair{int(c.capture_width) - 9, int(c.capture_height) - 6}}) {
      auto pointer = test_pointer(px, py);
      auto bare = enlarger(c, nullptr, false), drawn = enlarger(c, nullptr, false);
      auto planes = enlarger(c, nullptr, true), plain = enlarger(c, nullptr, true);
      bare->compose_frame(image.view(), PointerState{});
      drawn->compose_frame(image.view(), pointer);
      planes->compose_frame(image.view(), pointer);
      plain->compose_frame(image.view(), PointerState{});
      EXPECT_EQ(planes->cursor_draws(), 1u);
      const auto &want = drawn->output(), &got = planes->output();
      std::size_t pointer_samples = 0;
      for (std::uint32_t y = 0; y < got.height; ++y)
        for (std::uint32_t x = 0; x < got.width; ++x) {
          bool under = luma_at(want, x, y) != luma_at(bare->output(), x, y);
          pointer_samples += under;
          if (under)
            ASSERT_EQ(luma_at(got, x, y), luma_at(want, x, y)) << x << "," << y;
          else if (luma_at(got, x, y) != luma_at(plain->output(), x, y)) {
            ASSERT_LE(std::abs(luma_at(got, x, y) - luma_at(want, x, y)), 1) << x << "," << y;
          }
        }
      for (std::uint32_t j = 0; j < got.height / 2; ++j)
        for (std::uint32_t i = 0; i < got.width / 2; ++i)
          for (int k = 0; k < 2; ++k)
            if (chroma_at(want, i, j, k) != chroma_at(bare->output(), i, j, k)) {
              ASSERT_EQ(chroma_at(got, i, j, k), chroma_at(want, i, j, k)) << i << "," << j;
            }
      EXPECT_GT(pointer_samples, 40u);
    }
  }
}

TEST(ChangedRows, BandsJoinWhenTheyTouchAndPastTheLimitTheClosestJoin) {
  using platform::RowBand;
  struct Case {
    const char* name;
    std::vector<RowBand> added;
    std::vector<RowBand> bands;
  } cases[] = {
      {"apart, out of order", {{50, 60}, {10, 20}}, {{10, 20}, {50, 60}}},
      {"touching", {{10, 20}, {20, 30}}, {{10, 30}}},
      {"touching from below", {{20, 30}, {10, 20}}, {{10, 30}}},
      {"inside another", {{10, 40}, {15, 20}}, {{10, 40}}},
      {"bridging three", {{0, 5}, {10, 15}, {20, 25}, {30, 35}, {4, 21}}, {{0, 25}, {30, 35}}},
      {"empty adds nothing", {{7, 7}, {9, 3}}, {}},
      {"nine bands: the two closest join",
       {{0, 1}, {10, 11}, {20, 21}, {30, 31}, {40, 41}, {50, 51}, {60, 61}, {70, 71}, {73, 75}},
       {{0, 1}, {10, 11}, {20, 21}, {30, 31}, {40, 41}, {50, 51}, {60, 61}, {70, 75}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ChangedRows rows;
    for (const auto& band : c.added) rows.add(band.first, band.end);
    EXPECT_EQ(std::vector<RowBand>(rows.bands().begin(), rows.bands().end()), c.bands);
  }
  platform::ChangedRows whole;
  whole.add(0, 10);
  whole.add(10, 20);
  EXPECT_TRUE(whole.covers(20));
  EXPECT_FALSE(whole.covers(21));
}

TEST(ComposeFrame, KernelsAreChosenAtRunTime) {
  const auto& best = detail::best_compose_kernels();
  bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  if (avx512 && __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi2"))
    EXPECT_EQ(best.name, "avx512-vnni");
  else if (avx512)
    EXPECT_EQ(best.name, "avx512");
  else if (__builtin_cpu_supports("avx2") && detail::avx_vnni_compose_kernels() != nullptr)
    EXPECT_EQ(best.name, "avx-vnni");
  else if (__builtin_cpu_supports("avx2"))
    EXPECT_EQ(best.name, "avx2");
  else if (__builtin_cpu_supports("sse4.1"))
    EXPECT_EQ(best.name, "sse4.1");
  else
    EXPECT_EQ(best.name, "generic");
}

}  // namespace
}  // namespace larkspool::stream_capture
