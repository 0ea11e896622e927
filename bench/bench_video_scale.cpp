// Scaling an 8-bit B, G, R, A desktop to the stream's size: ours (the area of each source pixel
// shrinking, bilinear enlarging) on one thread and in bands over the pool the conversion uses,
// beside libyuv's ARGBScale with its box and bilinear filters on one thread; and the whole scaled
// composition into NV12 on the pool beside the same-size one. Per call: p50 and p99 in
// microseconds (`p50_us`, `p99_us`), and pictures a second.
#include <libyuv/scale_argb.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "bench/bench_video_scene.h"
#include "stream-capture/compositor.h"
#include "stream-capture/detail/band_pool.h"
#include "stream-capture/detail/compose_kernels.h"
#include "stream-capture/detail/scaler.h"

namespace {

using namespace larkspool;
using namespace larkspool::stream_capture;
using bench_video::percentile;

struct Scale {
  std::uint32_t in_w, in_h, out_w, out_h;
};
constexpr Scale down_2160_1080{3840, 2160, 1920, 1080}, down_1440_1080{2560, 1440, 1920, 1080},
    up_1080_2160{1920, 1080, 3840, 2160}, up_1080_1440{1920, 1080, 2560, 1440}, down_1080_720{1920, 1080, 1280, 720},
    down_2160_1440{3840, 2160, 2560, 1440};

// The pipeline's screen: bands of colour with a window's worth of noise, so no filter meets only
// flat colour.
ImageBuffer desktop(std::uint32_t width, std::uint32_t height) {
  ImageBuffer image(width, height, 4);
  bench_video::draw_bands(3, int(width), int(height), [&](std::uint32_t y) { return image.row(y); });
  std::mt19937 random(1);
  for (std::uint32_t y = height / 4; y < height * 3 / 4; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(image.row(y));
    for (std::uint32_t x = width / 4; x < width * 3 / 4; ++x) row[x] = random() | 0xFF000000u;
  }
  return image;
}

// Times each call of `work`, for the percentiles.
template <class Work>
void timed(benchmark::State& state, Work work) {
  std::vector<std::uint32_t> took;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    work();
    took.push_back(std::uint32_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));
  }
  state.counters["p50_us"] = percentile(took, 0.50);
  state.counters["p99_us"] = percentile(took, 0.99);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The pool's threads for a scaled picture, as the stream picks them: one for about each million
// pixels of the larger picture, at most four.
unsigned pool_threads(const Scale& s) {
  std::uint64_t pixels = std::max(std::uint64_t(s.in_w) * s.in_h, std::uint64_t(s.out_w) * s.out_h);
  return unsigned(std::clamp<std::uint64_t>((pixels + (1u << 20) - 1) >> 20, 1, 4));
}

// `tier`: one tier's kernels on a processor that would pick a higher one; none, the best.
void ours_with(benchmark::State& state, Scale s, unsigned threads, const detail::ComposeKernels* tier) {
  auto image = desktop(s.in_w, s.in_h);
  ImageBuffer out(s.out_w, s.out_h, 4);
  const auto& kernels = tier != nullptr ? *tier : detail::best_compose_kernels();
  detail::Scaler scaler(s.in_w, s.in_h, s.out_w, s.out_h, *kernels.scale);
  if (threads == 0) threads = pool_threads(s);
  detail::BandPool pool(threads);
  std::vector<detail::Scaler::Scratch> scratch(threads == 1 ? 1 : threads * 4, scaler.scratch());
  state.SetLabel(std::string(kernels.name) + (scaler.halves() ? " box of four" : "") + " x" + std::to_string(threads));
  timed(state, [&] {
    scaler.picture(image.view(), out, pool, scratch);
    benchmark::DoNotOptimize(out.data());
  });
}

void ours(benchmark::State& state, Scale s, unsigned threads) { ours_with(state, s, threads, nullptr); }

void ours_avx2(benchmark::State& state, Scale s) {
  if (detail::avx2_compose_kernels() == nullptr) {
    state.SkipWithError("the processor lacks AVX2");
    return;
  }
  ours_with(state, s, 1, detail::avx2_compose_kernels());
}

void libyuv_scale(benchmark::State& state, Scale s, libyuv::FilterMode filter) {
  auto image = desktop(s.in_w, s.in_h);
  ImageBuffer out(s.out_w, s.out_h, 4);
  timed(state, [&] {
    libyuv::ARGBScale(reinterpret_cast<const std::uint8_t*>(image.data()), int(image.pitch()), int(s.in_w), int(s.in_h),
                      reinterpret_cast<std::uint8_t*>(out.data()), int(out.pitch()), int(s.out_w), int(s.out_h),
                      filter);
    benchmark::DoNotOptimize(out.data());
  });
}

// The whole composition into NV12 on the pool, as a stream of that size makes it from that desktop.
void compose(benchmark::State& state, Scale s) {
  auto image = desktop(s.in_w, s.in_h);
  StreamColour colour{false, 1, false, 203.0f};
  unsigned threads = pool_threads(s);
  auto compositor = Compositor::build(CapturePixelFormat::bgra8(), s.in_w, s.in_h, s.out_w, s.out_h, colour,
                                      bench_video::bench_dither(), CompositorOptions{threads, nullptr});
  if (!compositor) {
    state.SkipWithError("no compositor");
    return;
  }
  state.SetLabel(std::string((*compositor)->kernel_name()) + " x" + std::to_string(threads));
  timed(state, [&] {
    (*compositor)->compose_frame(image.view(), PointerState{});
    benchmark::DoNotOptimize((*compositor)->output().luma.data());
  });
}

#define SCALE_CASES(size, name)                                                                          \
  BENCHMARK_CAPTURE(ours, size, size, 1)->Name("convert/scale/ours/" name)->UseRealTime();               \
  BENCHMARK_CAPTURE(ours, size##_pool, size, 0)->Name("convert/scale/ours-pool/" name)->UseRealTime();   \
  BENCHMARK_CAPTURE(ours_avx2, size##_avx2, size)->Name("convert/scale/ours-avx2/" name)->UseRealTime(); \
  BENCHMARK_CAPTURE(libyuv_scale, size##_box, size, libyuv::kFilterBox)                                  \
      ->Name("convert/scale/libyuv-box/" name)                                                           \
      ->UseRealTime();                                                                                   \
  BENCHMARK_CAPTURE(libyuv_scale, size##_bilinear, size, libyuv::kFilterBilinear)                        \
      ->Name("convert/scale/libyuv-bilinear/" name)                                                      \
      ->UseRealTime();                                                                                   \
  BENCHMARK_CAPTURE(compose, size##_nv12, size)->Name("convert/scale/compose-nv12/" name)->UseRealTime();

SCALE_CASES(down_2160_1080, "2160p-to-1080p")
SCALE_CASES(down_1440_1080, "1440p-to-1080p")
SCALE_CASES(down_2160_1440, "2160p-to-1440p")
SCALE_CASES(down_1080_720, "1080p-to-720p")
SCALE_CASES(up_1080_1440, "1080p-to-1440p")
SCALE_CASES(up_1080_2160, "1080p-to-2160p")

// The same-size compositions, to set the scaled ones beside.
BENCHMARK_CAPTURE(compose, same_1080, (Scale{1920, 1080, 1920, 1080}))
    ->Name("convert/scale/compose-nv12/1080p-same")
    ->UseRealTime();
BENCHMARK_CAPTURE(compose, same_1440, (Scale{2560, 1440, 2560, 1440}))
    ->Name("convert/scale/compose-nv12/1440p-same")
    ->UseRealTime();
BENCHMARK_CAPTURE(compose, same_2160, (Scale{3840, 2160, 3840, 2160}))
    ->Name("convert/scale/compose-nv12/2160p-same")
    ->UseRealTime();

}  // namespace
