// Frames per second of the colour conversion: the same BGRA frame to NV12 on one thread, ours at
// the stream's defaults (BT.709 limited range, dither 1) against libyuv's ARGBToNV12; ours over
// several threads; and P010 for an HDR stream.
#include <libyuv/convert_from_argb.h>

#include <benchmark/benchmark.h>

#include <random>
#include <thread>

#include "stream-capture/compositor.h"
#include "stream-capture/detail/compose_kernels.h"

namespace {

using namespace larkspool::stream_capture;

// Noise over gradients; or, `flat`, a desktop of white with bands of grey and black.
ImageBuffer frame(std::uint32_t width, std::uint32_t height, bool flat = false) {
  ImageBuffer image(width, height, 4);
  if (flat) {
    for (std::uint32_t y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<std::uint8_t*>(image.row(y));
      // The pattern repeats every 200 rows: 0 to 149 at 255, 150 to 179 at 128, 180 to 199 at 0. A
      // 1080-row frame holds five whole cycles and 80 more white rows. The loop below gives the
      // fourth byte the same level as the colours.
      std::uint8_t level = y % 200 < 150 ? 255 : y % 200 < 180 ? 128 : 0;
      for (std::uint32_t x = 0; x < width * 4; ++x) row[x] = level;
    }
    return image;
  }
  // A fixed seed yields the same bytes on each call for a given size, so our conversion and
  // libyuv's work on identical noise.
  std::mt19937 random(1);
  for (std::uint32_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint8_t*>(image.row(y));
    for (std::uint32_t x = 0; x < width; ++x) {
      // The cast keeps the low eight bits, so the gradients wrap: x = 250 with noise 10 makes 260,
      // stored as 4.
      row[x * 4 + 0] = std::uint8_t(x + (random() & 15));
      row[x * 4 + 1] = std::uint8_t(y + (random() & 15));
      row[x * 4 + 2] = std::uint8_t((x ^ y) + (random() & 15));
      row[x * 4 + 3] = 255;
    }
  }
  return image;
}

void ours_with(benchmark::State& state, std::uint32_t width, std::uint32_t height, unsigned threads, bool hdr,
               const larkspool::stream_capture::detail::ComposeKernels* kernels, bool flat = false) {
  auto image = frame(width, height, flat);
  StreamColour colour{hdr, std::uint8_t(hdr ? 2 : 1), false, 203.0f};
  // Source and output sizes are equal, so the case asks for no scaling. Null `kernels` leaves the
  // choice of tier to the compositor.
  auto compositor = Compositor::build(CapturePixelFormat::bgra8(), width, height, width, height, colour, 1.0f,
                                      CompositorOptions{threads, kernels});
  if (!compositor) {
    state.SkipWithError("no compositor");
    return;
  }
  // With the choice left open, the label is what tells which tier produced the figure.
  state.SetLabel(std::string((*compositor)->kernel_name()) + " x" + std::to_string(threads));
  // Only this loop is timed; the frame and the compositor are made before it, so their cost stays
  // out.
  for (auto _ : state) {
    (*compositor)->compose_frame(image.view(), PointerState{});
    benchmark::DoNotOptimize((*compositor)->output().luma.data());
  }
  // kIsRate divides the count by the elapsed time: 500 frames in 2 s give 250. The cases are
  // registered with UseRealTime, so that is wall time; the calling thread's processor time would
  // miss work done on other threads.
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void ours(benchmark::State& state, std::uint32_t width, std::uint32_t height, unsigned threads, bool hdr) {
  ours_with(state, width, height, threads, hdr, nullptr);
}

void ours_flat(benchmark::State& state, std::uint32_t width, std::uint32_t height) {
  ours_with(state, width, height, 1, false, nullptr, true);
}

// One tier's kernels alone, on a processor that would pick a higher one: AVX2, or AVX2 with
// AVX-VNNI (processors without AVX-512).
using KernelsGetter = const larkspool::stream_capture::detail::ComposeKernels* (*)();
void ours_tier(benchmark::State& state, std::uint32_t width, std::uint32_t height, KernelsGetter get) {
  const auto* kernels = get();
  // Null has to stop here: passed on, it would mean the compositor's own choice, and another
  // tier's speed would appear under this tier's name.
  if (kernels == nullptr) {
    state.SkipWithError("the processor lacks this tier");
    return;
  }
  ours_with(state, width, height, 1, false, kernels);
}

void libyuv_nv12(benchmark::State& state, std::uint32_t width, std::uint32_t height) {
  auto image = frame(width, height);
  // NV12 keeps one luma byte a pixel and one interleaved U and V pair for each 2x2 block, so
  // 1920x1080 needs 960x540 pairs. The halving rounds down, so width and height must be even.
  ImageBuffer y(width, height, 1), uv(width / 2, height / 2, 2);
  for (auto _ : state) {
    // libyuv names ARGB by its little-endian word, which is B, G, R, A in memory, the order
    // `frame` writes.
    libyuv::ARGBToNV12(reinterpret_cast<const std::uint8_t*>(image.data()), int(image.pitch()),
                       reinterpret_cast<std::uint8_t*>(y.data()), int(y.pitch()),
                       reinterpret_cast<std::uint8_t*>(uv.data()), int(uv.pitch()), int(width), int(height));
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// hardware_concurrency may return 0 when the count is unknown; the bounds turn 0 into 2, keep 4,
// and cut 32 to 8.
unsigned many() { return std::max(2u, std::min(8u, std::thread::hardware_concurrency())); }

}  // namespace

BENCHMARK_CAPTURE(ours, 1080p, 1920, 1080, 1, false)->Name("convert/ours/1080p")->UseRealTime();
BENCHMARK_CAPTURE(libyuv_nv12, 1080p, 1920, 1080)->Name("convert/libyuv/1080p")->UseRealTime();
BENCHMARK_CAPTURE(ours, 2160p, 3840, 2160, 1, false)->Name("convert/ours/2160p")->UseRealTime();
BENCHMARK_CAPTURE(libyuv_nv12, 2160p, 3840, 2160)->Name("convert/libyuv/2160p")->UseRealTime();
BENCHMARK_CAPTURE(ours, 1080p_mt, 1920, 1080, many(), false)->Name("convert/ours-mt/1080p")->UseRealTime();
BENCHMARK_CAPTURE(ours, 2160p_mt, 3840, 2160, many(), false)->Name("convert/ours-mt/2160p")->UseRealTime();
BENCHMARK_CAPTURE(ours_tier, avx2_1080p, 1920, 1080, detail::avx2_compose_kernels)
    ->Name("convert/ours-avx2/1080p")
    ->UseRealTime();
BENCHMARK_CAPTURE(ours_tier, avx2_2160p, 3840, 2160, detail::avx2_compose_kernels)
    ->Name("convert/ours-avx2/2160p")
    ->UseRealTime();
BENCHMARK_CAPTURE(ours_tier, avx_vnni_1080p, 1920, 1080, detail::avx_vnni_compose_kernels)
    ->Name("convert/ours-avx-vnni/1080p")
    ->UseRealTime();
BENCHMARK_CAPTURE(ours_tier, avx_vnni_2160p, 3840, 2160, detail::avx_vnni_compose_kernels)
    ->Name("convert/ours-avx-vnni/2160p")
    ->UseRealTime();
// Same size and single thread as convert/ours/1080p, so a gap between the two comes from the
// picture's content.
BENCHMARK_CAPTURE(ours_flat, 1080p_flat, 1920, 1080)->Name("convert/ours/1080p-flat")->UseRealTime();
BENCHMARK_CAPTURE(ours, 1080p_p010, 1920, 1080, 1, true)->Name("convert/ours/1080p-p010")->UseRealTime();
BENCHMARK_CAPTURE(ours, 2160p_p010, 3840, 2160, 1, true)->Name("convert/ours/2160p-p010")->UseRealTime();

BENCHMARK_MAIN();
