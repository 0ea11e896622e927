// HEVC at 1080p60 beside the pipeline's case (pipeline/1080p60-hevc): bare libx265 on the pictures
// the pipeline's screen shows, at the pipeline's parameters, at x265's own ultrafast/zerolatency,
// and at the pipeline's parameters with each of x265's parallel options set another way (wavefront
// rows, frame threads, distributed mode analysis and motion search, slices, lookahead threads and
// slices), each option set written out whole so the cases stay what they say when the encoder's own
// choice changes. Beside frames a second and the processors kept busy, each case says how long a
// picture stays in the encoder (`latency_p50_us`, `latency_p99_us`: from the call that took it to
// the call that handed it out) and in how many calls at most (`held_calls`: 0 when every picture
// leaves in the call that took it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "bench/bench_video_desktop.h"
#include "bench/bench_video_quality.h"
#include "bench/bench_video_scene.h"
#include "platform/process/thread.h"
#include "stream-capture/compositor.h"
#include "stream-encode/x265_settings.h"
#include "stream-host/session/video_loop.h"
#include "testkit/desktop/private_xvfb.h"

namespace {

using namespace larkspool;
using namespace larkspool::bench_video;
namespace sh = stream_host;

// How the bare x265 case is opened: with the pipeline's own parameters, at x265's own ultrafast
// preset and zerolatency tune and nothing else (its default rate factor, one slice), or the same
// at the pipeline's rate (average bit rate, no VBV), so its picture costs what the pipeline's does.
enum class BareX265 { Host, Ultrafast, UltrafastAtRate };

// x265's parallel options, each set over the pipeline's parameters; unset keeps what they have.
struct X265Parallel {
  std::optional<int> wavefront, frame_threads, pmode, pme, lookahead_threads, lookahead_slices;
  std::optional<unsigned> slices;
  // Pictures leave when x265 hands them out, not forced out in the call that took them.
  bool held = false;
  // x265's threads at the opening thread's priority, as the encoder keeps them, or at x265's own.
  stream_encode::X265Processors::Priority priority = stream_encode::X265Processors::Priority::Opening;

  void apply(x265_param& p) const {
    if (wavefront) p.bEnableWavefront = *wavefront;
    if (frame_threads) p.frameNumThreads = *frame_threads;
    if (pmode) p.bDistributeModeAnalysis = *pmode;
    if (pme) p.bDistributeMotionEstimation = *pme;
    if (lookahead_threads) p.lookaheadThreads = *lookahead_threads;
    if (lookahead_slices) p.lookaheadSlices = *lookahead_slices;
    if (slices) p.maxSlices = *slices;
  }
};

// libx265 called directly on the pictures the HEVC pipeline coded (the same sequence, repeats
// included), paced as the pipeline and with the same desktop drawing beside it, its threads kept on
// the same processors. Where x265 keeps a picture (several slices or frame threads), the forced
// flush that gives it back in the call that took it is part of the call, as in the encoder, unless
// the options hold it. Each new picture is the one the screen shows at its slot, as the pipeline
// captures it: an encoder slower than the screen's changes codes pictures further apart, which cost
// it more than consecutive ones would. The planes are split before the call; only the call is
// measured.
void bare_x265_pipeline_pictures(benchmark::State& state, Size size, BareX265 kind, X265Parallel options,
                                 std::size_t frames) {
  bool host = kind == BareX265::Host;
  namespace sc = stream_capture;
  namespace se = stream_encode;
  auto request = pipeline_request(size.width, size.height);
  request.codec = stream_contract::VideoCodec::Hevc;
  auto encoding = pipeline_encoding(request);
  auto& params = encoding.params;
  const x265_api* api = x265_api_get(8);
  if (api == nullptr) {
    state.SkipWithError("no 8-bit x265");
    return;
  }
  std::unique_ptr<x265_param, void (*)(x265_param*)> p(api->param_alloc(), api->param_free);
  if (host) {
    if (!se::x265_opening_params(params, se::query_encoder_caps(stream_contract::VideoCodec::Hevc), api, *p)) {
      state.SkipWithError("x265 refused the pipeline's settings");
      return;
    }
  } else {
    api->param_default_preset(p.get(), "ultrafast", "zerolatency");
    p->sourceWidth = int(size.width);
    p->sourceHeight = int(size.height);
    p->fpsNum = 60;
    p->fpsDenom = 1;
    p->internalCsp = X265_CSP_I420;
    p->logLevel = X265_LOG_NONE;
    if (kind == BareX265::UltrafastAtRate) {
      p->rc.rateControlMode = X265_RC_ABR;
      p->rc.bitrate = int(params.bitrate_bps / 1000);
    }
  }
  options.apply(*p);
  unsigned threads = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 3u);
  auto compositor = sc::build_compositor(sc::CapturePixelFormat::bgra8(), request.width, request.height, request.width,
                                         request.height, encoding.colour,
                                         sc::CompositorOptions{threads, nullptr, bench_dither()});
  auto xvfb = testkit::PrivateXvfb::start({{size.width, size.height}});
  if (!compositor || !xvfb) {
    state.SkipWithError("compositor or Xvfb");
    return;
  }
  Redraw redraw((*xvfb)->display(), size);
  const auto& repeats = whole_screen_repeats(size.height, size.height, stream_contract::VideoCodec::Hevc);
  if (repeats.empty()) state.SetLabel("the HEVC pipeline did not run first: no picture repeated");
  std::vector<std::uint32_t> samples, latencies;
  std::vector<std::uint8_t> stream;
  LumaSamples kept;
  double bytes = 0;
  std::size_t repeated = 0, out_measured = 0;
  std::int64_t held_calls = 0;
  Busy settled, ended;
  bool opened = false;
  for (auto _ : state) {
    std::thread video([&] {
      platform::raise_current_thread_priority();
      platform::tighten_timer_slack();
      se::X265Processors processors(0, options.priority);
      if (!processors.pool().empty()) p->numaPools = processors.pool().c_str();
      x265_encoder* encoder = api->encoder_open(p.get());
      if (encoder == nullptr) return;
      opened = true;
      api->encoder_parameters(encoder, p.get());
      processors.opened();
      // Calls of x265 that a kept picture needs to come out: one a frame thread.
      int flushes = options.held ? 0 : std::max(p->frameNumThreads, 1);
      // Without repeated headers x265 hands the parameter sets out apart, as its own tool writes them.
      if (x265_nal* headers = nullptr; !p->bRepeatHeaders) {
        std::uint32_t count = 0;
        if (api->encoder_headers(encoder, &headers, &count) > 0)
          for (std::uint32_t i = 0; i < count; ++i)
            stream.insert(stream.end(), headers[i].payload, headers[i].payload + headers[i].sizeBytes);
      }
      std::size_t w = size.width, h = size.height;
      std::vector<std::uint8_t> luma(w * h), u(w * h / 4), v(w * h / 4);
      sc::ImageBuffer screen(request.width, request.height, 4);
      auto& clock = sh::steady_loop_clock();
      auto interval = sh::frame_interval_for(request.fps);
      auto deadline = clock.now();
      std::vector<core::ThreadClock::time_point> taken(frames);
      // What a call handed out: the stream, and when it came out against when it went in.
      auto handed_out = [&](x265_nal* nals, std::uint32_t count, const x265_picture& out, unsigned n, bool measured) {
        std::size_t size_bytes = 0;
        for (std::uint32_t i = 0; i < count; ++i) size_bytes += nals[i].sizeBytes;
        if (count != 0) stream.insert(stream.end(), nals[0].payload, nals[0].payload + size_bytes);
        auto picture = std::size_t(std::clamp<std::int64_t>(out.pts, 0, std::int64_t(frames) - 1));
        held_calls = std::max<std::int64_t>(held_calls, std::int64_t(n) - out.pts);
        if (!measured || picture < 60) return;
        bytes += double(size_bytes);
        ++out_measured;
        latencies.push_back(
            std::uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - taken[picture]).count()));
      };
      for (unsigned n = 0; n < frames; ++n) {
        if (n == 60) settled = Busy::now();
        bool repeat = n < repeats.size() && repeats[n] && n > 0;
        if (repeat && n >= 60) ++repeated;
        deadline = sh::skip_missed_slots(deadline, clock.now(), interval);
        clock.block_until(deadline);
        deadline += interval;
        if (!repeat) {
          // What the screen shows at the slot, as the pipeline captures it: an encoder slower than
          // the screen's changes meets pictures further apart.
          draw_bands(redraw.shown(), int(size.width), int(size.height), [&](std::uint32_t y) { return screen.row(y); });
          (*compositor)->compose_frame(screen.view(), sc::PointerState{});
          const auto& picture = (*compositor)->output();
          for (std::size_t y = 0; y < h; ++y)
            std::memcpy(&luma[y * w], picture.luma.data() + y * picture.luma.pitch(), w);
          for (std::size_t y = 0; y < h / 2; ++y) {
            auto* row = reinterpret_cast<const std::uint8_t*>(picture.chroma.data() + y * picture.chroma.pitch());
            for (std::size_t x = 0; x < w / 2; ++x) {
              u[y * w / 2 + x] = row[2 * x];
              v[y * w / 2 + x] = row[2 * x + 1];
            }
          }
        }
        kept.keep(n, stream_contract::PictureView{false, request.width, request.height,
                                                  reinterpret_cast<std::byte*>(luma.data()), w, nullptr, 0});
        x265_picture in, out;
        api->picture_init(p.get(), &in);
        api->picture_init(p.get(), &out);
        in.colorSpace = X265_CSP_I420;
        in.bitDepth = 8;
        in.planes[0] = luma.data();
        in.planes[1] = u.data();
        in.planes[2] = v.data();
        in.stride[0] = int(w);
        in.stride[1] = in.stride[2] = int(w / 2);
        in.sliceType = n == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
        in.pts = n;
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        auto start = clock.now();
        taken[n] = start;
        p->forceFlush = 0;
        int got = api->encoder_encode(encoder, &nals, &count, &in, &out);
        for (int flush = 0; got == 0 && flush < flushes; ++flush) {
          p->forceFlush = 2;
          if (api->encoder_reconfig(encoder, p.get()) >= 0)
            got = api->encoder_encode(encoder, &nals, &count, nullptr, &out);
        }
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - start).count();
        processors.after_picture();
        if (got > 0) handed_out(nals, count, out, n, true);
        samples.push_back(std::uint32_t(took));
      }
      ended = Busy::now();
      // What x265 still holds goes into the stream, outside the measured time.
      for (;;) {
        x265_nal* nals = nullptr;
        std::uint32_t count = 0;
        x265_picture out;
        api->picture_init(p.get(), &out);
        if (api->encoder_encode(encoder, &nals, &count, nullptr, &out) <= 0) break;
        handed_out(nals, count, out, unsigned(frames), false);
      }
      api->encoder_close(encoder);
    });
    video.join();
  }
  if (!opened || samples.empty()) {
    state.SkipWithError("x265 did not open");
    return;
  }
  std::vector<std::uint32_t> measured(samples.begin() + std::min<std::size_t>(60, samples.size()), samples.end());
  state.counters["frames"] = double(out_measured);
  state.counters["repeated"] = double(repeated);
  state.counters["kbps"] = out_measured == 0 ? 0 : bytes * 8 * 60 / 1000 / double(out_measured);
  rate_and_picture(state, state.counters["kbps"], params, kept, stream);
  state.counters["fps"] = ended.wall_s > settled.wall_s ? double(out_measured) / (ended.wall_s - settled.wall_s) : 0;
  state.counters["cores"] = cores_used(settled, ended);
  // Processor time a coded picture cost the process: what the options spend, whatever the load.
  state.counters["cpu_ms"] = out_measured == 0 ? 0 : (ended.cpu_s - settled.cpu_s) * 1000 / double(out_measured);
  state.counters["p50_us"] = percentile(measured, 0.50);
  state.counters["p99_us"] = percentile(measured, 0.99);
  state.counters["latency_p50_us"] = percentile(latencies, 0.50);
  state.counters["latency_p99_us"] = percentile(latencies, 0.99);
  state.counters["held_calls"] = double(held_calls);
}

}  // namespace

namespace {
// x265 as it comes: its workers at the priority they give themselves.
constexpr X265Parallel own{.priority = stream_encode::X265Processors::Priority::X265s};
}  // namespace

// After the pipeline's case (registered before this file's), bare x265 on its pictures at its
// parameters and at x265's own ultrafast/zerolatency, at its own rate factor and at the pipeline's
// rate.
BENCHMARK_CAPTURE(bare_x265_pipeline_pictures, host, p1080, BareX265::Host, X265Parallel{}, pipeline_frames(1080))
    ->Name("bare/x265-pipeline-settings")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_x265_pipeline_pictures, ultrafast, p1080, BareX265::Ultrafast, own, pipeline_frames(1080))
    ->Name("bare/x265-ultrafast-zerolatency")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_x265_pipeline_pictures, ultrafast_at_rate, p1080, BareX265::UltrafastAtRate, own,
                  pipeline_frames(1080))
    ->Name("bare/x265-ultrafast-zerolatency-at-rate")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

namespace {

// x265's parallel options at the pipeline's parameters, one changed at a time from the encoder's
// earlier choice (`wpp-slices-4`: wavefront rows, one frame thread, the client's four slices, the
// lookahead's cost estimate in x265's default eight slices on the pool), beside x265's own
// ultrafast/zerolatency. x265's threads run at the opening thread's priority, as the encoder keeps
// them, but where a name says `workers-lowered` (x265's own). Ten seconds of pictures at 60 fps
// each, so that a sitting holds several interleaved repetitions of them all.
X265Parallel parallel(int wavefront, int frame_threads, unsigned slices, int pmode = 0, int pme = 0,
                      int lookahead_threads = 0, int lookahead_slices = 8, bool held = false) {
  return {wavefront, frame_threads, pmode, pme, lookahead_threads, lookahead_slices, slices, held};
}
X265Parallel lowered(X265Parallel options) {
  options.priority = stream_encode::X265Processors::Priority::X265s;
  return options;
}

struct ParallelCase {
  const char* name;
  BareX265 kind;
  X265Parallel options;
};
const ParallelCase parallel_cases[] = {
    {"x265-ultrafast-zerolatency-workers-lowered", BareX265::Ultrafast, own},
    {"x265-ultrafast-zerolatency", BareX265::Ultrafast, {}},
    {"wpp-slices-4-workers-lowered", BareX265::Host, lowered(parallel(1, 1, 4))},
    {"wpp-slices-4", BareX265::Host, parallel(1, 1, 4)},
    // x265 codes several slices only with wavefront rows.
    {"no-wpp-slices-1", BareX265::Host, parallel(0, 1, 1)},
    {"wpp-slices-1", BareX265::Host, parallel(1, 1, 1)},
    {"wpp-slices-8", BareX265::Host, parallel(1, 1, 8)},
    {"wpp-slices-4-pmode", BareX265::Host, parallel(1, 1, 4, 1)},
    {"wpp-slices-4-pme", BareX265::Host, parallel(1, 1, 4, 0, 1)},
    {"wpp-slices-4-pmode-pme", BareX265::Host, parallel(1, 1, 4, 1, 1)},
    {"wpp-slices-4-lookahead-threads-1", BareX265::Host, parallel(1, 1, 4, 0, 0, 1)},
    {"wpp-slices-4-lookahead-threads-2", BareX265::Host, parallel(1, 1, 4, 0, 0, 2)},
    {"wpp-slices-4-lookahead-slices-0", BareX265::Host, parallel(1, 1, 4, 0, 0, 0, 0)},
    {"wpp-slices-4-lookahead-slices-16", BareX265::Host, parallel(1, 1, 4, 0, 0, 0, 16)},
    // One frame thread and four slices, each picture handed out in the next call (x265 codes it
    // while the caller makes the next picture): a frame of delay.
    {"wpp-slices-4-held", BareX265::Host, parallel(1, 1, 4, 0, 0, 0, 8, true)},
    // Two frame threads: each picture forced out in its call (the second thread then has nothing
    // to overlap), or handed out when x265 hands it out, two calls later: two frames of delay.
    {"wpp-slices-4-frame-threads-2", BareX265::Host, parallel(1, 2, 4)},
    {"wpp-slices-4-frame-threads-2-held", BareX265::Host, parallel(1, 2, 4, 0, 0, 0, 8, true)},
    {"wpp-slices-1-frame-threads-2-held", BareX265::Host, parallel(1, 2, 1, 0, 0, 0, 8, true)},
};

[[maybe_unused]] const bool parallel_registered = [] {
  for (const auto& c : parallel_cases)
    benchmark::RegisterBenchmark((std::string("hevc-parallel/") + c.name).c_str(), bare_x265_pipeline_pictures, p1080,
                                 c.kind, c.options, pipeline_frames(1080) / 3)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
