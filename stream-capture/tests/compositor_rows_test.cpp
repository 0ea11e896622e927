// The compositor's partial and enlarged work: only the changed rows composed to the whole picture,
// enlarged planes and the pointer over them, changed-row bands, kernels chosen at run time.
#include "stream-capture/tests/compositor_pictures.h"

namespace larkspool::stream_capture {
namespace {

using namespace compositor_pictures;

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
