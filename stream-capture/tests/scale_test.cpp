// The integer scaler: its taps count every source pixel, its pictures stay within a level of the
// exact filter, keep flat colour and edges, do not alias, and every kernel set makes the reference
// loops' bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "compose_reference.h"
#include "stream-capture/detail/band_pool.h"
#include "stream-capture/detail/compose_kernels.h"
#include "stream-capture/detail/plane_scaler.h"
#include "stream-capture/detail/scaler.h"

namespace larkspool::stream_capture {
namespace {

using detail::AxisTaps;
using detail::Scaler;

struct Sizes {
  std::uint32_t in_w, in_h, out_w, out_h;
};

// Shrinks by 2, 4/3, 3/2, 3 and odd ratios; enlargements; sizes off every vector width; rows wider
// than the scaler's stretch of outputs; columns shrunk while rows are enlarged.
constexpr Sizes size_table[] = {
    {96, 64, 48, 32}, {128, 72, 96, 54}, {120, 80, 80, 53}, {99, 61, 33, 20}, {101, 37, 37, 13}, {64, 36, 128, 72},
    {48, 27, 64, 36}, {37, 19, 101, 61}, {5, 3, 64, 40},    {1, 1, 7, 5},     {7, 5, 1, 1},      {131, 67, 131, 67},
    {250, 9, 125, 4}, {33, 17, 34, 18},  {521, 12, 389, 9}, {96, 32, 64, 48}, {99, 20, 61, 31},  {112, 10, 56, 5},
};

ImageBuffer noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  ImageBuffer image(width, height, 4);
  std::mt19937 random(seed);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width * 4; ++x)
      reinterpret_cast<std::uint8_t*>(image.row(y))[x] = std::uint8_t(random());
  return image;
}

std::vector<std::uint8_t> scaled(const ImageView& image, std::uint32_t width, std::uint32_t height,
                                 const detail::ScaleKernels& kernels) {
  Scaler scaler(image.width, image.height, width, height, kernels);
  auto scratch = scaler.scratch();
  std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) scaler.row(image, y, &out[std::size_t(y) * width * 4], scratch);
  return out;
}

struct Tier {
  const char* name;
  const detail::ScaleKernels* kernels;
};
std::vector<Tier> tiers() {
  std::vector<Tier> all{{"generic", &detail::generic_scale_kernels()}};
  if (__builtin_cpu_supports("sse4.1")) all.push_back({"sse4.1", &detail::sse41_scale_kernels()});
  if (__builtin_cpu_supports("avx2")) all.push_back({"avx2", &detail::avx2_scale_kernels()});
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
    all.push_back({"avx512", &detail::avx512_scale_kernels()});
  return all;
}

// Every output's weights make the whole; a shrink gives each source pixel its share of the outputs
// (within one unit for each output it reaches) and never a weight past its coverage by more than one.
TEST(ScaleTaps, AShrinkCountsEverySourcePixelByItsShare) {
  for (const auto& s : size_table) {
    for (auto [in, out, total] : {std::tuple{s.in_w, s.out_w, 128u}, std::tuple{s.in_h, s.out_h, 256u}}) {
      SCOPED_TRACE(std::to_string(in) + " to " + std::to_string(out));
      AxisTaps a = detail::axis_taps(in, out, std::uint16_t(total));
      ASSERT_EQ(a.first.size(), out);
      std::vector<double> received(in, 0.0);
      std::vector<int> reached(in, 0);
      for (std::uint32_t i = 0; i < out; ++i) {
        std::uint32_t sum = 0;
        for (std::uint32_t t = 0; t < a.taps; ++t) {
          std::uint32_t w = a.weight[i * a.taps + t];
          sum += w;
          if (w == 0) continue;
          ASSERT_LT(a.first[i] + t, in);
          received[a.first[i] + t] += w;
          ++reached[a.first[i] + t];
          if (in >= out) {
            double lo = std::max<double>(a.first[i] + t, double(i) * in / out);
            double hi = std::min<double>(a.first[i] + t + 1, double(i + 1) * in / out);
            EXPECT_LE(std::fabs(w - (hi - lo) * out / in * total), 1.0) << "output " << i << " tap " << t;
          }
        }
        EXPECT_EQ(sum, total) << "output " << i;
      }
      if (in >= out)
        for (std::uint32_t p = 0; p < in; ++p) {
          EXPECT_GT(received[p], 0.0) << "source pixel " << p << " left out";
          EXPECT_LE(std::fabs(received[p] - double(total) * out / in), reached[p]) << "source pixel " << p;
        }
    }
  }
}

// The exact filter in doubles: the area average shrinking, bilinear enlarging, per axis.
double exact_axis_weight(std::uint32_t in, std::uint32_t out, std::uint32_t i, std::uint32_t s) {
  if (in >= out) {
    double lo = std::max<double>(s, double(i) * in / out), hi = std::min<double>(s + 1, double(i + 1) * in / out);
    return hi > lo ? (hi - lo) * out / in : 0.0;
  }
  double centre = (i + 0.5) * in / out - 0.5;
  double left = std::floor(centre), part = centre - left;
  auto clamp = [&](double v) { return std::clamp(v, 0.0, double(in - 1)); };
  double w = 0;
  if (clamp(left) == s) w += 1 - part;
  if (clamp(left + 1) == s) w += part;
  return w;
}

// The weights' steps (256ths down, 128ths across) and the two roundings keep every code within two
// levels of the exact value, and the codes on the whole neither lighter nor darker.
TEST(Scale, StaysWithinTwoLevelsOfTheExactFilterAndMatchesTheReference) {
  for (const auto& s : size_table) {
    SCOPED_TRACE(std::to_string(s.in_w) + "x" + std::to_string(s.in_h) + " to " + std::to_string(s.out_w) + "x" +
                 std::to_string(s.out_h));
    auto image = noise(s.in_w, s.in_h, s.in_w * 7 + s.out_h);
    auto ours = scaled(image.view(), s.out_w, s.out_h, detail::generic_scale_kernels());
    EXPECT_EQ(ours, testing::reference_scale(image.view(), s.out_w, s.out_h));
    double worst = 0, drift = 0;
    for (std::uint32_t y = 0; y < s.out_h; ++y)
      for (std::uint32_t x = 0; x < s.out_w; ++x)
        for (int c = 0; c < 4; ++c) {
          double exact = 0;
          for (std::uint32_t sy = 0; sy < s.in_h; ++sy) {
            double wy = exact_axis_weight(s.in_h, s.out_h, y, sy);
            if (wy == 0) continue;
            for (std::uint32_t sx = 0; sx < s.in_w; ++sx) {
              double wx = exact_axis_weight(s.in_w, s.out_w, x, sx);
              if (wx != 0) exact += wy * wx * reinterpret_cast<const std::uint8_t*>(image.row(sy))[sx * 4 + c];
            }
          }
          double error = ours[(std::size_t(y) * s.out_w + x) * 4 + c] - exact;
          worst = std::max(worst, std::fabs(error));
          drift += error;
        }
    EXPECT_LE(worst, 2.0);
    EXPECT_LE(std::fabs(drift / (double(s.out_w) * s.out_h * 4)), 0.25);
  }
}

TEST(Scale, EveryKernelSetMakesTheReferenceLoopsBytes) {
  for (const auto& s : size_table) {
    auto image = noise(s.in_w, s.in_h, s.out_w);
    auto reference = scaled(image.view(), s.out_w, s.out_h, detail::generic_scale_kernels());
    for (const auto& tier : tiers()) {
      SCOPED_TRACE(std::string(tier.name) + " " + std::to_string(s.in_w) + "x" + std::to_string(s.in_h) + " to " +
                   std::to_string(s.out_w) + "x" + std::to_string(s.out_h));
      EXPECT_EQ(scaled(image.view(), s.out_w, s.out_h, *tier.kernels), reference);
    }
  }
  // Full-size pictures through the wide loops: 2160p halved, 1440p to 1080p, 1080p to 2160p.
  for (const auto& s : {Sizes{3840, 2160, 1920, 1080}, Sizes{2560, 1440, 1920, 1080}, Sizes{1920, 1080, 3840, 2160}}) {
    auto image = noise(s.in_w, s.in_h, 3);
    auto reference = scaled(image.view(), s.out_w, s.out_h, detail::generic_scale_kernels());
    for (const auto& tier : tiers()) {
      SCOPED_TRACE(std::string(tier.name) + " " + std::to_string(s.in_h) + " to " + std::to_string(s.out_h));
      EXPECT_TRUE(scaled(image.view(), s.out_w, s.out_h, *tier.kernels) == reference);
    }
  }
}

// Flat colour stays exactly itself, edges included; an edge between two colours keeps its ends.
TEST(Scale, FlatColourAndEdgesKeepTheirCodes) {
  for (const auto& s : size_table) {
    SCOPED_TRACE(std::to_string(s.in_w) + "x" + std::to_string(s.in_h) + " to " + std::to_string(s.out_w) + "x" +
                 std::to_string(s.out_h));
    ImageBuffer flat(s.in_w, s.in_h, 4);
    for (std::uint32_t y = 0; y < s.in_h; ++y)
      for (std::uint32_t x = 0; x < s.in_w; ++x) std::memcpy(flat.row(y) + x * 4, "\xC8\x3C\x1E\xFF", 4);
    for (const auto& tier : tiers()) {
      auto out = scaled(flat.view(), s.out_w, s.out_h, *tier.kernels);
      for (std::size_t i = 0; i < out.size(); i += 4)
        ASSERT_EQ(std::memcmp(&out[i], "\xC8\x3C\x1E\xFF", 4), 0) << tier.name << " pixel " << i / 4;
    }
    // Left half black, right half white: the first column stays black, the last white.
    if (s.in_w < 2 || s.out_w < 2) continue;
    ImageBuffer edge(s.in_w, s.in_h, 4);
    for (std::uint32_t y = 0; y < s.in_h; ++y)
      std::memset(edge.row(y) + (s.in_w / 2) * 4, 0xFF, (s.in_w - s.in_w / 2) * 4);
    auto out = scaled(edge.view(), s.out_w, s.out_h, detail::generic_scale_kernels());
    for (std::uint32_t y = 0; y < s.out_h; ++y) {
      EXPECT_EQ(out[std::size_t(y) * s.out_w * 4], 0);
      EXPECT_EQ(out[(std::size_t(y) * s.out_w + s.out_w - 1) * 4], 255);
    }
  }
}

// Shrunk, patterns finer than the output pixel become their mean grey: a one-pixel checkerboard of
// a 2160p desktop at 1080p, and a line every k columns and rows shrunk k times (a sampler that reads
// two pixels an output would see no line or a whole one).
TEST(Scale, FinePatternsShrinkToTheirMeanGrey) {
  struct Case {
    const char* name;
    std::uint32_t in_w, in_h, out_w, out_h, period;  // period 0: checkerboard
    double mean;
  } cases[] = {
      {"checkerboard, 2160p to 1080p", 3840, 2160, 1920, 1080, 0, 127.5},
      {"checkerboard, 1440p to 720p", 2560, 1440, 1280, 720, 0, 127.5},
      {"a line every 3, 2160p to 720p", 3840, 2160, 1280, 720, 3, 255.0 * 5 / 9},
      {"a line every 4, 2160p to 540p", 3840, 2160, 960, 540, 4, 255.0 * 7 / 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer image(c.in_w, c.in_h, 4);
    for (std::uint32_t y = 0; y < c.in_h; ++y)
      for (std::uint32_t x = 0; x < c.in_w; ++x) {
        bool white = c.period == 0 ? (x + y) % 2 == 0 : (x % c.period == 0 || y % c.period == 0);
        std::memset(image.row(y) + x * 4, white ? 0xFF : 0x00, 4);
      }
    for (const auto& tier : tiers()) {
      auto out = scaled(image.view(), c.out_w, c.out_h, *tier.kernels);
      int low = 255, high = 0;
      for (std::uint8_t v : out) {
        low = std::min<int>(low, v);
        high = std::max<int>(high, v);
      }
      EXPECT_LE(high - low, 2) << tier.name;
      EXPECT_LE(std::fabs(low - c.mean), 2.0) << tier.name;
      EXPECT_LE(std::fabs(high - c.mean), 2.0) << tier.name;
    }
  }
}

// The whole picture in bands over the pool makes the rows one by one, shrunk and enlarged (rows
// scaled across are kept for the next output row, and forgotten for a new picture).
TEST(Scale, APictureInBandsEqualsItsRows) {
  for (const auto& s : {Sizes{640, 360, 480, 270}, Sizes{320, 180, 480, 270}}) {
    SCOPED_TRACE(std::to_string(s.in_h) + " to " + std::to_string(s.out_h));
    const auto& kernels = *detail::best_compose_kernels().scale;
    Scaler scaler(s.in_w, s.in_h, s.out_w, s.out_h, kernels);
    detail::BandPool pool(3);
    std::vector<Scaler::Scratch> scratch(12, scaler.scratch());
    ImageBuffer out(s.out_w, s.out_h, 4);
    for (std::uint32_t seed : {5u, 6u}) {
      auto image = noise(s.in_w, s.in_h, seed);
      auto rows = scaled(image.view(), s.out_w, s.out_h, kernels);
      scaler.picture(image.view(), out, pool, scratch);
      for (std::uint32_t y = 0; y < s.out_h; ++y)
        EXPECT_EQ(std::memcmp(out.row(y), &rows[std::size_t(y) * s.out_w * 4], s.out_w * 4), 0) << "row " << y;
    }
  }
}

// A plane of NV12 enlarged (luma: one byte a sample; chroma: U, V pairs) is the integer bilinear
// of its two axes' taps, worked out here sample by sample, with every kernel set: blocks of sixteen
// outputs, the rows' ends past them, edges clamped.
TEST(PlaneScale, EveryKernelSetMakesTheTapsBilinear) {
  constexpr Sizes enlargements[] = {{64, 36, 128, 72}, {48, 27, 64, 36},      {37, 19, 101, 61}, {5, 3, 64, 40},
                                    {1, 1, 7, 5},      {33, 17, 34, 18},      {96, 54, 144, 81}, {960, 540, 1280, 720},
                                    {99, 20, 198, 40}, {960, 540, 1920, 1080}};
  for (const auto& s : enlargements)
    for (std::uint32_t channels : {1u, 2u}) {
      SCOPED_TRACE(std::to_string(s.in_w) + "x" + std::to_string(s.in_h) + " to " + std::to_string(s.out_w) + "x" +
                   std::to_string(s.out_h) + " channels " + std::to_string(channels));
      std::size_t stride = std::size_t(s.in_w) * channels + 16;
      std::vector<std::uint8_t> plane(stride * s.in_h);
      std::mt19937 random(s.out_w);
      for (auto& b : plane) b = std::uint8_t(random());
      auto columns = detail::axis_taps(s.in_w, s.out_w, detail::vertical_total);
      auto rows = detail::axis_taps(s.in_h, s.out_h, detail::horizontal_total);
      std::size_t row_bytes = std::size_t(s.out_w) * channels;
      std::vector<std::uint8_t> want(row_bytes * s.out_h);
      auto tap = [](const AxisTaps& a, std::uint32_t i, std::uint32_t t) {
        return t < a.taps ? std::uint32_t(a.weight[std::size_t(i) * a.taps + t]) : 0u;
      };
      for (std::uint32_t y = 0; y < s.out_h; ++y)
        for (std::uint32_t x = 0; x < s.out_w; ++x)
          for (std::uint32_t c = 0; c < channels; ++c) {
            std::uint32_t sum = 128;
            for (std::uint32_t ty = 0; ty < 2; ++ty) {
              if (tap(rows, y, ty) == 0) continue;
              const std::uint8_t* row = &plane[(rows.first[y] + ty) * stride];
              std::uint32_t across = 64;
              for (std::uint32_t tx = 0; tx < 2; ++tx)
                if (tap(columns, x, tx) != 0)
                  across += tap(columns, x, tx) * row[(columns.first[x] + tx) * channels + c];
              sum += tap(rows, y, ty) * (across >> 7);
            }
            want[y * row_bytes + x * channels + c] = std::uint8_t(sum >> 8);
          }
      for (const auto& tier : tiers()) {
        SCOPED_TRACE(tier.name);
        detail::PlaneScaler scaler(s.in_w, s.in_h, s.out_w, s.out_h, channels, *tier.kernels);
        auto scratch = scaler.scratch();
        std::vector<std::uint8_t> got(want.size());
        for (std::uint32_t y = 0; y < s.out_h; ++y) scaler.row(plane.data(), stride, y, &got[y * row_bytes], scratch);
        EXPECT_TRUE(got == want);
      }
    }
}

}  // namespace
}  // namespace larkspool::stream_capture
