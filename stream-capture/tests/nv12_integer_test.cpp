// The integer NV12 arithmetic: how close it is to the exact values of the stream's constants, what
// it does with black, white and any dither amplitude, and every vector kernel equal to its scalar
// functions over the whole input domain, in each colour choice a stream can make.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "nv12_sweep.h"
#include "stream-capture/stream_colour.h"

namespace larkspool::stream_capture {
namespace {

using Real = long double;

struct Choice {
  const char* name;
  std::uint8_t matrix;
  bool full_range;
  float dither;
};

// The sweeps are arithmetic over fixed buffers on one thread: nothing for a sanitizer to see that
// EveryWidthEqualsTheScalarFunctions (every tail, the same kernels) does not, at ten times the time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
constexpr const char* sanitized_skip = "one-thread arithmetic sweep, left out under a sanitizer";

constexpr Choice stream_default{"bt709_limited", 1, false, 1.0f};

constexpr Choice choices[] = {
    stream_default,
    {"bt601_limited", 0, false, 1.0f},
    {"bt2020_limited", 2, false, 1.0f},
    {"bt601_full", 0, true, 1.0f},
    {"bt709_full", 1, true, 1.0f},
    {"bt2020_full", 2, true, 1.0f},
    {"bt709_limited_undithered", 1, false, 0.0f},
    {"bt709_full_dither_3", 1, true, 3.0f},
    {"bt2020_limited_dither_huge", 2, false, 1e9f},
};

Csc csc_of(const Choice& c) {
  return build_csc_constants(csc_params(StreamColour{false, c.matrix, c.full_range, 203.0f}), c.dither);
}

detail::Nv12Constants constants(const Choice& c) { return detail::nv12_constants(csc_of(c)); }

constexpr int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// The exact dither in levels, bounded where it clamps every sample anyway.
Real dither_levels(const Csc& csc, int row, int column) {
  Real d = Real(csc.opts[0]) * (Real(bayer[row][column]) / 16 - 0.5L) * 255 / Real(csc.opts[1]);
  return std::clamp<Real>(d, -1024, 1024);
}

// The vector kernels, each swept where the processor runs it; the generic kernel is the scalar
// functions themselves.
struct VectorKernels {
  const char* name;
  const detail::ComposeKernels* (*get)();
};

constexpr VectorKernels vector_sets[] = {
    {"sse41", detail::sse41_compose_kernels},
    {"avx2", detail::avx2_compose_kernels},
    {"avx_vnni", detail::avx_vnni_compose_kernels},
    {"avx512", detail::avx512_compose_kernels},
    {"avx512_vnni", detail::avx512_vnni_compose_kernels},
};

std::vector<const detail::ComposeKernels*> all_kernels() {
  std::vector<const detail::ComposeKernels*> sets{&detail::generic_compose_kernels()};
  for (const auto& set : vector_sets)
    if (const auto* k = set.get()) sets.push_back(k);
  return sets;
}

// The integer value before its floor, less the rounding half, against the exact value: the error
// is a sum of one term per channel (linear in the channel) and one per dither position, so its
// extremes over every colour (or block sum) and position are the sums of the terms' extremes.
TEST(Nv12Integer, EverySampleIsWithinAHundredthOfACodeOfTheExactValue) {
  for (const auto& c : choices) {
    SCOPED_TRACE(c.name);
    Csc csc = csc_of(c);
    auto k = detail::nv12_constants(csc);
    const auto& n = k.integer;
    struct Plane {
      const std::array<float, 4>* coef;
      const std::int16_t* weight;
      int shift;
      Real top;  // the channel's largest value: a code, or a block's sum
      Real scale;
      std::int32_t black;
      const std::int32_t (*add)[4];
    } planes[] = {{&csc.y_coef, n.luma_weight, 15, 255, 1, n.luma_black, n.luma_add},
                  {&csc.u_coef, n.chroma_weight[0], 17, 1020, 0.25L, n.chroma_black[0], n.chroma_add[0]},
                  {&csc.v_coef, n.chroma_weight[1], 17, 1020, 0.25L, n.chroma_black[1], n.chroma_add[1]}};
    for (const auto& p : planes) {
      Real unit = std::ldexp(Real(1), -p.shift);
      Real high = 0, low = 0;
      for (int ch = 0; ch < 3; ++ch) {  // weights B, G, R; the constants R, G, B
        Real e = (Real(p.weight[ch]) * unit - Real((*p.coef)[2 - ch]) * p.scale) * p.top;
        (e > 0 ? high : low) += e;
      }
      Real offset = 255 * Real((*p.coef)[3]) + 0.5L;
      Real add_high = -1e9L, add_low = 1e9L;
      for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
          Real e = Real(p.add[row][col]) * unit - (offset + dither_levels(csc, row, col));
          add_high = std::max(add_high, e);
          add_low = std::min(add_low, e);
        }
      EXPECT_LE(high + add_high, 0.012L);
      EXPECT_GE(low + add_low, -0.012L);
      // Black: no dither, and no weight error either (its channels are 0).
      EXPECT_LE(std::fabs(Real(p.black) * unit - offset), 0.0001L);
    }
  }
}

// The scalar functions read the constants as the formula says: on random colours and blocks, the
// code is the floor of the exact value plus a half, give or take the error above.
TEST(Nv12Integer, TheScalarFunctionsRoundTheExactValue) {
  std::mt19937 random(5);
  for (const auto& c : choices) {
    SCOPED_TRACE(c.name);
    Csc csc = csc_of(c);
    auto k = detail::nv12_constants(csc);
    auto near = [](Real exact, int code) {
      auto clamp = [](Real v) { return std::clamp<Real>(std::floor(v), 0, 255); };
      return Real(code) == clamp(exact + 0.5L - 0.012L) || Real(code) == clamp(exact + 0.5L + 0.012L);
    };
    for (int i = 0; i < 200000; ++i) {
      std::uint8_t px[4][4];
      for (auto& p : px)
        for (auto& b : p) b = i % 7 == 0 ? 0 : static_cast<std::uint8_t>(random());  // black now and then
      std::uint32_t row = random() & 3, column = random() & 3;
      bool black = (px[0][0] | px[0][1] | px[0][2]) == 0;
      Real exact = 255 * Real(csc.y_coef[3]) + (black ? 0 : dither_levels(csc, int(row), int(column)));
      for (int ch = 0; ch < 3; ++ch) exact += Real(csc.y_coef[2 - ch]) * px[0][ch];
      int code = detail::nv12_luma(px[0], k.integer, row, column);
      ASSERT_TRUE(near(exact, code)) << "luma " << code << " for " << double(exact);
      int sum[3] = {};
      for (auto& p : px)
        for (int ch = 0; ch < 3; ++ch) sum[ch] += p[ch];
      bool black_block = (sum[0] | sum[1] | sum[2]) == 0;
      std::uint8_t uv[2];
      detail::nv12_chroma(sum[0], sum[1], sum[2], k.integer, row, column, uv);
      const std::array<float, 4>* coef[2] = {&csc.u_coef, &csc.v_coef};
      for (int p = 0; p < 2; ++p) {
        Real e = 255 * Real((*coef[p])[3]) + (black_block ? 0 : dither_levels(csc, int(row), int(column)));
        for (int ch = 0; ch < 3; ++ch) e += Real((*coef[p])[2 - ch]) * sum[ch] / 4;
        ASSERT_TRUE(near(e, uv[p])) << "chroma " << int(uv[p]) << " for " << double(e);
      }
    }
  }
}

// One row pair of a flat colour through every kernel, at every dither position.
struct Flat {
  std::vector<std::uint8_t> y0, y1, uv;
};

Flat flat_pair(const detail::ComposeKernels& kernels, const detail::Nv12Constants& k, std::uint32_t pair,
               std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint32_t width = 200) {
  std::vector<std::uint8_t> row(width * 4);
  for (std::uint32_t x = 0; x < width; ++x) {
    row[x * 4] = b;
    row[x * 4 + 1] = g;
    row[x * 4 + 2] = r;
    row[x * 4 + 3] = std::uint8_t(x * 13);
  }
  Flat out{std::vector<std::uint8_t>(width), std::vector<std::uint8_t>(width), std::vector<std::uint8_t>(width)};
  kernels.nv12_pair(row.data(), row.data(), width, pair, out.y0.data(), out.y1.data(), out.uv.data(), k);
  return out;
}

TEST(Nv12Integer, ExactBlackIsUnditheredAndWhiteClamps) {
  struct Case {
    const char* name;
    bool full_range;
    float dither;
    int black_luma;
    int white_low, white_high;  // white's luma codes over the dither positions
  } cases[] = {
      {"limited, dither 1", false, 1.0f, 16, 235, 235},   {"limited, dither 4", false, 4.0f, 16, 233, 237},
      {"limited, dither huge", false, 1e20f, 16, 0, 255}, {"full, dither 1", true, 1.0f, 0, 255, 255},
      {"full, dither 4", true, 4.0f, 0, 253, 255},        {"full, no dither", true, 0.0f, 0, 255, 255},
  };
  for (const auto& c : cases) {
    auto k = constants(Choice{c.name, 1, c.full_range, c.dither});
    for (const auto* kernels : all_kernels()) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(kernels->name));
      int white_low = 255, white_high = 0;
      for (std::uint32_t pair = 0; pair < 4; ++pair) {
        auto black = flat_pair(*kernels, k, pair, 0, 0, 0);
        for (std::uint32_t x = 0; x < black.y0.size(); ++x) {
          ASSERT_EQ(black.y0[x], c.black_luma) << x;
          ASSERT_EQ(black.y1[x], c.black_luma) << x;
          ASSERT_EQ(black.uv[x], 128) << x;
        }
        auto white = flat_pair(*kernels, k, pair, 255, 255, 255);
        for (const auto* plane : {&white.y0, &white.y1})
          for (std::uint8_t code : *plane) {
            white_low = std::min<int>(white_low, code);
            white_high = std::max<int>(white_high, code);
          }
      }
      EXPECT_EQ(white_low, c.white_low);
      EXPECT_EQ(white_high, c.white_high);
    }
  }
}

// An amplitude past the range the dither can reach acts as its bound; one that is not a number
// takes every sample but black to 0, and an infinite one takes them to 0 or 255 by the sign of
// the dither (0 at the matrix's middle, where infinity times nothing is not a number).
TEST(Nv12Integer, AnyDitherAmplitudeGivesCodesEveryKernelAgreesOn) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  for (float amplitude : {1e30f, -1e30f, inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(amplitude);
    auto k = constants(Choice{"", 1, false, amplitude});
    for (const auto* kernels : all_kernels()) {
      SCOPED_TRACE(kernels->name);
      for (std::uint32_t pair = 0; pair < 2; ++pair) {
        auto grey = flat_pair(*kernels, k, pair, 90, 100, 110, 64);
        for (std::uint32_t x = 0; x < 64; ++x) {
          for (std::uint32_t r = 0; r < 2; ++r) {
            float d = amplitude * (float(bayer[(pair * 2 + r) & 3][x & 3]) / 16.0f - 0.5f);
            if (d == 0.0f) continue;  // a finite amplitude at the middle: no dither at all
            int want = std::isnan(d) || d < 0 ? 0 : 255;
            ASSERT_EQ((r == 0 ? grey.y0 : grey.y1)[x], want) << "row " << pair * 2 + r << " column " << x;
          }
          float d = amplitude * (float(bayer[pair][(x / 2) & 3]) / 16.0f - 0.5f);
          if (d == 0.0f) continue;
          ASSERT_EQ(grey.uv[x], std::isnan(d) || d < 0 ? 0 : 255) << "block " << x / 2;
        }
        auto black = flat_pair(*kernels, k, pair, 0, 0, 0, 64);
        for (std::uint32_t x = 0; x < 64; ++x) ASSERT_EQ(black.y0[x], 16);
      }
    }
  }
}

// Random rows with black and white sprinkled in, at widths that end inside a chunk of every
// kernel (and exactly on one), against the scalar functions.
TEST(Nv12Integer, EveryWidthEqualsTheScalarFunctions) {
  std::mt19937 random(17);
  for (const auto& c : {stream_default, choices[7]}) {
    SCOPED_TRACE(c.name);
    auto k = constants(c);
    for (std::uint32_t width : {2u, 6u, 14u, 30u, 34u, 62u, 64u, 66u, 94u, 126u, 128u, 130u, 190u, 250u, 1922u}) {
      std::vector<std::uint8_t> rows[2];
      for (auto& row : rows) {
        row.resize(width * 4);
        for (std::uint32_t x = 0; x < width; ++x) {
          std::uint32_t kind = random() % 8, v = random();
          for (int ch = 0; ch < 4; ++ch)
            row[x * 4 + ch] = kind == 0 ? 0 : kind == 1 ? 255 : std::uint8_t(v >> (8 * ch));
          if (kind < 2) row[x * 4 + 3] = std::uint8_t(v);
        }
      }
      for (std::uint32_t pair = 0; pair < 4; ++pair) {
        std::vector<std::uint8_t> want(width * 3), got(width * 3, 0xEE);
        detail::nv12_pair_scalar(rows[0].data(), rows[1].data(), 0, width, pair, want.data(), want.data() + width,
                                 want.data() + width * 2, k);
        for (const auto* kernels : all_kernels()) {
          std::fill(got.begin(), got.end(), 0xEE);
          kernels->nv12_pair(rows[0].data(), rows[1].data(), width, pair, got.data(), got.data() + width,
                             got.data() + width * 2, k);
          ASSERT_EQ(got, want) << kernels->name << " width " << width << " pair " << pair;
        }
      }
    }
  }
}

// A sweep over one vector kernel and a second parameter: skipped where the processor lacks the
// kernel, and under a sanitizer.
template <class P>
class KernelSweep : public ::testing::TestWithParam<std::tuple<VectorKernels, P>> {
 protected:
  void SetUp() override {
    const auto& set = std::get<0>(this->GetParam());
    kernels_ = set.get();
    if (kernels_ == nullptr) GTEST_SKIP() << "no " << set.name << " here";
    if (sanitized) GTEST_SKIP() << sanitized_skip;
  }
  const detail::ComposeKernels& kernels() const { return *kernels_; }
  const P& param() const { return std::get<1>(this->GetParam()); }

 private:
  const detail::ComposeKernels* kernels_ = nullptr;
};

std::string kernel_and_choice(const ::testing::TestParamInfo<std::tuple<VectorKernels, Choice>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

class LumaSweep : public KernelSweep<Choice> {};

TEST_P(LumaSweep, EveryColourAtEveryDitherPositionHasTheReferenceCode) {
  auto result = testing::sweep_luma(kernels(), constants(param()));
  EXPECT_EQ(result.samples, std::uint64_t(1) << 28);
  EXPECT_EQ(result.mismatches, 0u) << result.first;
}

INSTANTIATE_TEST_SUITE_P(Nv12Integer, LumaSweep,
                         ::testing::Combine(::testing::ValuesIn(vector_sets), ::testing::ValuesIn(choices)),
                         kernel_and_choice);

// The stream's default at each of the 16 dither positions of a block (row pair mod 4, block mod 4).
class ChromaSweep : public KernelSweep<int> {};

TEST_P(ChromaSweep, EveryBlockSumHasTheReferenceCodes) {
  auto result = testing::sweep_chroma(kernels(), constants(stream_default), std::uint32_t(param()));
  EXPECT_EQ(result.samples, std::uint64_t(1021) * 1021 * 1021);
  EXPECT_EQ(result.mismatches, 0u) << result.first;
}

INSTANTIATE_TEST_SUITE_P(Nv12Integer, ChromaSweep,
                         ::testing::Combine(::testing::ValuesIn(vector_sets), ::testing::Range(0, 16)),
                         [](const ::testing::TestParamInfo<ChromaSweep::ParamType>& info) {
                           int position = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) + "_pair" + std::to_string(position / 4) +
                                  "_block" + std::to_string(position % 4);
                         });

// Every other colour choice: every block sum once, the dither positions taking turns.
class ChromaChoiceSweep : public KernelSweep<Choice> {};

TEST_P(ChromaChoiceSweep, EveryBlockSumHasTheReferenceCodes) {
  auto result = testing::sweep_chroma(kernels(), constants(param()), 0, true);
  EXPECT_EQ(result.samples, std::uint64_t(1021) * 1021 * 1021);
  EXPECT_EQ(result.mismatches, 0u) << result.first;
}

INSTANTIATE_TEST_SUITE_P(Nv12Integer, ChromaChoiceSweep,
                         ::testing::Combine(::testing::ValuesIn(vector_sets),
                                            ::testing::ValuesIn(choices + 1, choices + std::size(choices))),
                         kernel_and_choice);

}  // namespace
}  // namespace larkspool::stream_capture
