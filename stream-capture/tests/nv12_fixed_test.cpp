// The integer NV12 kernels (AVX-512 VNNI and AVX2) against the single-precision arithmetic over their whole input domain:
// luma for every colour at every dither position, in each colour choice a stream can make;
// chroma for every 2 x 2 block sum at every dither position, in the stream's default. Where the
// integer form cannot hold the constants the float kernels stay in charge.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

#include "nv12_sweep.h"
#include "stream-capture/compositor.h"
#include "stream-capture/stream_colour.h"

namespace larkspool::stream_capture {
namespace {

using testing::FloatArithmetic;

struct Choice {
  const char* name;
  std::uint8_t matrix;
  bool full_range;
  float dither;
};

constexpr Choice stream_default{"bt709_limited", 1, false, 1.0f};

constexpr Choice choices[] = {
    stream_default,
    {"bt601_limited", 0, false, 1.0f},
    {"bt2020_limited", 2, false, 1.0f},
    {"bt601_full", 0, true, 1.0f},
    {"bt709_full", 1, true, 1.0f},
    {"bt2020_full", 2, true, 1.0f},
    {"bt709_limited_undithered", 1, false, 0.0f},
    {"bt709_full_half_dither", 1, true, 0.5f},
};

detail::Nv12Constants constants(const Choice& c) {
  return detail::nv12_constants(build_csc_constants(csc_params(StreamColour{false, c.matrix, c.full_range, 203.0f}),
                                                    c.dither));
}

// The kernels with an integer form, each swept where the processor runs it.
struct IntegerKernels {
  const char* name;
  const detail::ComposeKernels* (*get)();
};

constexpr IntegerKernels integer_sets[] = {
    {"avx512_vnni", detail::avx512_vnni_compose_kernels},
    {"avx2", detail::avx2_compose_kernels},
};

bool any_integer_kernels() {
  for (const auto& set : integer_sets)
    if (set.get() != nullptr) return true;
  return false;
}

TEST(Nv12FixedPoint, EveryColourChoiceOfAStreamTakesTheIntegerForm) {
  for (const auto& c : choices) EXPECT_TRUE(constants(c).fixed.usable) << c.name;
}

TEST(Nv12FixedPoint, ConstantsTheIntegerFormCannotHoldLeaveTheFloatKernels) {
  // Twice the dither moves exact black's code, which the integer form cannot follow.
  Choice strong{"strong_dither", 1, false, 2.0f};
  EXPECT_FALSE(constants(strong).fixed.usable);
  ImageBuffer image(96, 4, 4);
  std::mt19937 random(3);
  for (auto& b : image.bytes()) b = std::byte(random() % 3 == 0 ? 0 : random());
  const auto* floats = &detail::generic_compose_kernels();
  auto run = [&](const detail::ComposeKernels* set) {
    auto compositor = Compositor::build(CapturePixelFormat::bgra8(), 96, 4, 96, 4, StreamColour{false, 1, false, 203.0f},
                                        2.0f, CompositorOptions{1, set});
    (*compositor)->compose_frame(image.view(), PointerState{});
    const auto& out = (*compositor)->output();
    std::vector<std::byte> codes;
    for (std::uint32_t y = 0; y < 4; ++y) codes.insert(codes.end(), out.luma.row(y), out.luma.row(y) + 96);
    for (std::uint32_t y = 0; y < 2; ++y) codes.insert(codes.end(), out.chroma.row(y), out.chroma.row(y) + 96);
    return codes;
  };
  for (const auto& set : integer_sets) {
    if (const auto* kernels = set.get()) {
      EXPECT_EQ(run(kernels), run(floats)) << set.name;
    }
  }
}

TEST(Nv12FixedPoint, TheSweepsArithmeticIsTheScalarFunctions) {
  if (!any_integer_kernels()) GTEST_SKIP() << "no integer kernel here";
  std::mt19937 random(11);
  for (const auto& c : choices) {
    SCOPED_TRACE(c.name);
    auto k = constants(c);
    FloatArithmetic arithmetic(k);
    for (int i = 0; i < 200000; ++i) {
      std::uint8_t px[4][4];
      for (auto& p : px)
        for (auto& b : p) b = i % 5 == 0 ? 0 : static_cast<std::uint8_t>(random());  // black now and then
      float d = k.dither[i & 3][(i >> 2) & 3];
      ASSERT_EQ(arithmetic.luma(px[0][0], px[0][1], px[0][2], d), detail::nv12_luma(px[0], k, d));
      std::uint8_t want[2], got[2];
      detail::nv12_chroma(px[0], px[1], px[2], px[3], k, d, want);
      int sum[3] = {};
      for (auto& p : px)
        for (int ch = 0; ch < 3; ++ch) sum[ch] += p[ch];
      arithmetic.chroma(sum[0], sum[1], sum[2], d, got);
      ASSERT_EQ(got[0], want[0]);
      ASSERT_EQ(got[1], want[1]);
    }
  }
}

class LumaSweep : public ::testing::TestWithParam<std::tuple<IntegerKernels, Choice>> {};

TEST_P(LumaSweep, EveryColourAtEveryDitherPositionHasTheFloatCode) {
  const auto& [set, choice] = GetParam();
  const auto* kernels = set.get();
  if (kernels == nullptr) GTEST_SKIP() << "no " << set.name << " here";
  auto result = testing::sweep_luma(*kernels, constants(choice));
  EXPECT_EQ(result.samples, std::uint64_t(1) << 28);
  EXPECT_EQ(result.mismatches, 0u) << result.first;
}

INSTANTIATE_TEST_SUITE_P(Nv12FixedPoint, LumaSweep,
                         ::testing::Combine(::testing::ValuesIn(integer_sets), ::testing::ValuesIn(choices)),
                         [](const ::testing::TestParamInfo<LumaSweep::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Row pair mod 4 and block shift: the 16 dither positions of a block.
class ChromaSweep : public ::testing::TestWithParam<std::tuple<IntegerKernels, int>> {};

TEST_P(ChromaSweep, EveryBlockSumHasTheFloatCodes) {
  const auto& [set, position] = GetParam();
  const auto* kernels = set.get();
  if (kernels == nullptr) GTEST_SKIP() << "no " << set.name << " here";
#if defined(__SANITIZE_THREAD__)
  // A billion sums on one thread: nothing for ThreadSanitizer to see, and past the time limit under it.
  GTEST_SKIP() << "one-thread arithmetic sweep, left out under ThreadSanitizer";
#endif
  auto result = testing::sweep_chroma(*kernels, constants(stream_default), position / 4, position % 4);
  EXPECT_EQ(result.samples, std::uint64_t(1021) * 1021 * 1021);
  EXPECT_EQ(result.mismatches, 0u) << result.first;
}

INSTANTIATE_TEST_SUITE_P(Nv12FixedPoint, ChromaSweep,
                         ::testing::Combine(::testing::ValuesIn(integer_sets), ::testing::Range(0, 16)),
                         [](const ::testing::TestParamInfo<ChromaSweep::ParamType>& info) {
                           int position = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) + "_pair" + std::to_string(position / 4) +
                                  "_shift" + std::to_string(position % 4);
                         });

}  // namespace
}  // namespace larkspool::stream_capture
