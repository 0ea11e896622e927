// What the pipeline's benchmark and the bare encoders' cases beside it share: the sizes, the
// processors a run kept busy, the private X server's desktop redrawn every frame, the pictures the
// pipeline sent again, and the rate and picture a case's stream shows.
#pragma once

#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_video_quality.h"
#include "stream-contract/video_codec.h"
#include "stream-encode/encoder_params.h"

struct _XDisplay;

namespace larkspool::bench_video {

struct Size {
  std::uint32_t width, height;
};
constexpr Size p1080{1920, 1080}, p1440{2560, 1440}, p2160{3840, 2160};

// The process's processor time and the wall clock, to say how many processors a run kept busy.
struct Busy {
  double cpu_s = 0, wall_s = 0;
  static Busy now() {
    timespec cpu{}, wall{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    clock_gettime(CLOCK_MONOTONIC, &wall);
    return {double(cpu.tv_sec) + double(cpu.tv_nsec) * 1e-9, double(wall.tv_sec) + double(wall.tv_nsec) * 1e-9};
  }
};
inline double cores_used(const Busy& from, const Busy& to) {
  return to.wall_s > from.wall_s ? (to.cpu_s - from.cpu_s) / (to.wall_s - from.wall_s) : 0;
}

// Thirty seconds at 60 fps at 1080p: the p99 then rests on about seventeen frames, not five. Half
// that at the larger sizes, so that pairs of runs fit a sitting.
inline std::size_t pipeline_frames(std::uint32_t height) { return height <= 1080 ? 1800 : 900; }

// A run long enough for its p99 at the larger of the two sizes.
inline std::size_t pipeline_frames(Size stream, Size screen) {
  return pipeline_frames(std::max(stream.height, screen.height));
}

// The desktop's change each frame: the whole screen, or one window of 400x300 in its middle (its
// ten bands of 30 rows drawn as the screen's are, scaled to its width).
enum class Desktop { Whole, Window };
constexpr int window_width = 400, window_height = 300, window_x = 760, window_y = 390;

// A client of the X server at `display` that redraws its screen (or the window) about every 16 ms.
class Redraw {
 public:
  explicit Redraw(const std::string& display, Size size = p1080, Desktop desktop = Desktop::Whole);
  ~Redraw();
  // The number of the picture the screen shows now (as draw_bands numbers them), 0 before the first.
  unsigned shown() const { return shown_.load(std::memory_order_acquire); }
  // How long the server took to draw each frame's screen: a request that meets a drawing waits
  // behind it, since the server does one thing at a time.
  const std::vector<std::uint32_t>& stop();

 private:
  _XDisplay* display_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> shown_{0};
  std::vector<std::uint32_t> draws_;
  std::thread thread_;
};

// Which of the whole-screen pipeline's frames at a height were pictures sent again, in order; the
// bare case codes the same sequence. Empty until that case ran in this process.
inline std::vector<bool>& whole_screen_repeats(std::uint32_t height, std::uint32_t desktop_height,
                                               stream_contract::VideoCodec codec = stream_contract::VideoCodec::H264) {
  static std::map<std::tuple<std::uint32_t, std::uint32_t, stream_contract::VideoCodec>, std::vector<bool>> repeats;
  return repeats[{height, desktop_height, codec}];
}

// What the encoder was asked to spend (kb/s) and how much of it a case spent; the SSIM of its
// decoded stream against the pictures it coded.
inline void rate_and_picture(benchmark::State& state, double spent_kbps, const stream_encode::EncoderParams& params,
                             const LumaSamples& samples, const std::vector<std::uint8_t>& stream) {
  double target = params.bitrate_bps / 1000.0;
  state.counters["target_kbps"] = target;
  state.counters["spent_share"] = target > 0 ? spent_kbps / target : 0;
  auto ssim = samples.decoded_ssim(stream, params.codec == stream_contract::VideoCodec::Hevc ? "hevc" : "h264",
                                   params.width, params.height);
  state.counters["ssim"] = ssim.value_or(0);
}

}  // namespace larkspool::bench_video
