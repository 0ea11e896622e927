// The video pipeline end to end: a private Xvfb redrawn whole every frame, captured, converted,
// encoded with x264 (P1, at least 4 slices, 20 Mb/s at 1080p and as much more as the pixels) and
// sent to a loopback receiver, for a bounded run, at 1080p60, 1440p60 and 2160p60: frames per
// second delivered, the processors the process kept busy, latencies from the capture's start to the
// last datagram sent (p50, p99) and each stage's (capture, conversion, the encoder's call, send).
// At 1080p also with a desktop where only one 400x300 window changes each frame: capture and
// conversion then take its rows only.
// A desktop of another size than the stream's is scaled to it: 2160p and 1440p to 1080p, 1080p to
// 720p, 1440p and 2160p, each with its own bare case at the stream's size.
// Beside each size, bare libx264 with the pipeline's own settings on the same pictures, paced the
// same and with the same desktop drawing beside it, so the two say what the pipeline adds to the
// encoder. Where the pipeline sent a picture again (the desktop had not changed in time), the bare
// encoder is given the same picture again, so both code the same sequence: run each pipeline case
// before its bare case in one process (interleave pairs of runs to compare them on a busy machine).
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>

#include "bench/bench_video_desktop.h"
#include "bench/bench_video_quality.h"
#include "bench/bench_video_scene.h"
#include "platform/process/thread.h"
#include "stream-capture/compositor.h"
#include "stream-capture/desktop_front_end.h"
#include "stream-capture/stream_colour.h"
#include "stream-encode/encoder.h"
#include "stream-encode/x264_settings.h"
#include "stream-encode/x265_settings.h"
#include "stream-host/media/video_tx.h"
#include "stream-host/session/video_loop.h"
#include "stream-host/session/video_thread.h"
#include "testkit/desktop/private_xvfb.h"

namespace {

using namespace larkspool;
using namespace larkspool::bench_video;
using namespace std::chrono_literals;
namespace sh = stream_host;
namespace contract = stream_contract;

// The stream at `size` from a desktop of `screen`.
void pipeline_scaled(benchmark::State& state, Size screen, Size size, Desktop desktop,
                     stream_contract::VideoCodec codec = stream_contract::VideoCodec::H264) {
  auto xvfb = testkit::PrivateXvfb::start({{screen.width, screen.height}});
  if (!xvfb) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Redraw redraw((*xvfb)->display(), screen, desktop);
  asio::io_context io;
  asio::ip::udp::socket receiver(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  receiver.set_option(asio::socket_base::receive_buffer_size(16 << 20));
  std::atomic<bool> done{false};
  std::thread drain([&] {
    std::vector<std::uint8_t> buffer(65536);
    receiver.non_blocking(false);
    int fd = receiver.native_handle();
    timeval tv{0, 50'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!done) (void)::recv(fd, buffer.data(), buffer.size(), 0);
  });

  auto request = pipeline_request(size.width, size.height);
  request.codec = codec;
  auto shared = std::make_shared<contract::StreamShared>(request.bitrate_kbps, request.fps);
  contract::set_media_peer_address(shared->requests, receiver.local_endpoint());
  auto [events, events_rx] = core::mpsc_channel<contract::HostEvent>();
  auto socket = std::make_shared<asio::ip::udp::socket>(io,
                                                        asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket->set_option(asio::socket_base::send_buffer_size(4 << 20));
  sh::VideoParams params{request, socket, shared, events};
  auto system = platform::open_capture_system({(*xvfb)->display()});
  LumaSamples kept;
  auto factory = sampled(stream_capture::desktop_front_end(system, {}), kept);
  std::vector<std::uint8_t> stream;  // every frame sent, for the decoder

  std::mutex mutex;
  std::condition_variable enough;
  std::vector<sh::FrameStages> samples;
  // A frame is a picture sent again when the loop counted a repeat since the frame before.
  std::vector<bool> repeats;
  std::uint64_t repeats_seen = 0;
  const std::size_t frames = pipeline_frames(size, screen);
  Busy settled, ended;  // at the first measured frame and at the last
  sh::FrameObserver observer = [&](const sh::FrameStages& stages) {
    std::lock_guard lock(mutex);
    samples.push_back(stages);
    if (samples.size() <= frames) stream.insert(stream.end(), stages.encoded.begin(), stages.encoded.end());
    auto counted = shared->counters.repeated_frames.load();
    repeats.push_back(counted != repeats_seen);
    repeats_seen = counted;
    if (samples.size() == 60) settled = Busy::now();
    if (samples.size() == frames) ended = Busy::now();
    if (samples.size() >= frames) {
      shared->lifecycle.stop.store(1);
      enough.notify_all();
    }
  };
  for (auto _ : state) {
    // On a thread set up as the stream's video thread is (raised priority, fine timer slack): the
    // encoder's and the conversion's helper threads inherit it.
    std::optional<contract::VideoError> failure;
    std::thread video([&] {
      sh::run_video_with_rebuilds(params, [&](const sh::VideoParams& run) {
        auto outcome = sh::run_video_pipeline(run, factory, sh::steady_loop_clock(), observer);
        if (!outcome) failure = outcome.error();
        return outcome;
      });
    });
    video.join();
    if (failure) state.SkipWithError(failure->detail.c_str());
  }
  done = true;
  drain.join();
  auto draws = redraw.stop();
  // The first second settles (first key frames, caches); the rest is measured.
  std::vector<std::uint32_t> total, capture, compose, encode, packetize, send, sizes, capture_compose;
  double bytes = 0;
  std::size_t repeated = 0;
  // The frames the loop sent after the stop was asked for are left out, so the bare case's run of
  // the same length meets the same repeats.
  samples.resize(std::min(samples.size(), frames));
  repeats.resize(samples.size());
  for (std::size_t i = std::min<std::size_t>(60, samples.size()); i < samples.size(); ++i) {
    bytes += samples[i].bytes;
    // Capture and conversion of a new picture; a repeat captures nothing and converts nothing.
    if (repeats[i])
      ++repeated;
    else
      capture_compose.push_back(samples[i].capture_us + samples[i].compose_us);
    sizes.push_back(samples[i].bytes);
    total.push_back(samples[i].total_us);
    capture.push_back(samples[i].capture_us);
    compose.push_back(samples[i].compose_us);
    encode.push_back(samples[i].encode_us);
    packetize.push_back(samples[i].packetize_us);
    send.push_back(samples[i].send_us);
  }
  if (desktop == Desktop::Whole) whole_screen_repeats(size.height, screen.height, codec) = repeats;
  state.counters["frames"] = double(total.size());
  // Frames sent a second after the first measured one, and the processors kept busy meanwhile.
  state.counters["fps"] = ended.wall_s > settled.wall_s ? double(frames - 60) / (ended.wall_s - settled.wall_s) : 0;
  state.counters["cores"] = cores_used(settled, ended);
  state.counters["repeated"] = double(repeated);
  state.counters["kbps"] = total.empty() ? 0 : bytes * 8 * 60 / 1000 / double(total.size());
  rate_and_picture(state, state.counters["kbps"], pipeline_encoding(request).params, kept, stream);
  state.counters["p50_us"] = percentile(total, 0.50);
  state.counters["p99_us"] = percentile(total, 0.99);
  state.counters["capture_compose_p50_us"] = percentile(capture_compose, 0.50);
  state.counters["capture_compose_p99_us"] = percentile(capture_compose, 0.99);
  state.counters["capture_p50_us"] = percentile(capture, 0.50);
  state.counters["compose_p50_us"] = percentile(compose, 0.50);
  state.counters["encode_p50_us"] = percentile(encode, 0.50);
  state.counters["send_p50_us"] = percentile(send, 0.50);
  state.counters["capture_p99_us"] = percentile(capture, 0.99);
  state.counters["compose_p99_us"] = percentile(compose, 0.99);
  state.counters["encode_p99_us"] = percentile(encode, 0.99);
  state.counters["packetize_p99_us"] = percentile(packetize, 0.99);
  state.counters["send_p99_us"] = percentile(send, 0.99);
  // The paced send lasts about as long as the frame takes at 200 Mbit/s: a send's tail well beyond the
  // sizes' tail is time the sending thread did not get.
  state.counters["frame_bytes_p50"] = percentile(sizes, 0.50);
  state.counters["frame_bytes_p99"] = percentile(sizes, 0.99);
  state.counters["draw_p50_us"] = percentile(draws, 0.50);
  state.counters["draw_p99_us"] = percentile(draws, 0.99);
}

void pipeline_h264(benchmark::State& state, Size size, Desktop desktop,
                   stream_contract::VideoCodec codec = stream_contract::VideoCodec::H264) {
  pipeline_scaled(state, size, size, desktop, codec);
}

// libx264 called directly with the parameters the pipeline's encoder opens with, on the pictures the
// pipeline's screen shows (drawn and converted in memory, outside the measured time), one picture a
// frame interval on a thread set up like the video thread, while the same private X server redraws
// its screen as in the pipeline's case. After each picture x264 takes the rate correction the
// pipeline's encoder applies (sliced threads under-spend the rate), so both code at the same rate:
// a higher rate costs x264 more time. Only the encoder call is measured; `kbps` in both cases says
// what the encoder spent; `fps` what it coded a second, paced as the pipeline is (at most 60).
// `screen`: the desktop the pipeline's case scaled from, which the X server redraws here too.
void bare_x264_pipeline_settings(benchmark::State& state, Size size, Size screen) {
  namespace sc = stream_capture;
  namespace se = stream_encode;
  auto request = pipeline_request(size.width, size.height);
  auto encoding = pipeline_encoding(request);
  auto& colour = encoding.colour;
  auto& params = encoding.params;
  x264_param_t x264_params;
  if (!se::x264_opening_params(params, se::query_encoder_caps(stream_contract::VideoCodec::H264), 1.0, x264_params)) {
    state.SkipWithError("x264 refused the pipeline's settings");
    return;
  }
  unsigned threads = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 3u);
  auto compositor = sc::build_compositor(sc::CapturePixelFormat::bgra8(), request.width, request.height, request.width,
                                         request.height, colour,
                                         sc::CompositorOptions{threads, nullptr, bench_dither()});
  if (!compositor) {
    state.SkipWithError("compositor");
    return;
  }
  std::vector<std::uint32_t> samples;
  double bytes = 0;
  // The desktop goes on drawing as it does under the pipeline (an X server filling the whole screen
  // every frame, on cores and memory bandwidth the encoder shares); only nothing captures it.
  auto xvfb = testkit::PrivateXvfb::start({{screen.width, screen.height}});
  if (!xvfb) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Redraw redraw((*xvfb)->display(), screen);
  const auto& repeats = whole_screen_repeats(size.height, screen.height);
  const std::size_t frames = pipeline_frames(size, screen);
  Busy settled, ended;
  if (repeats.empty()) state.SetLabel("the whole-screen pipeline did not run first: no picture repeated");
  std::size_t repeated = 0;
  LumaSamples kept;
  std::vector<std::uint8_t> stream;
  for (auto _ : state) {
    std::thread video([&] {
      platform::raise_current_thread_priority();
      platform::tighten_timer_slack();
      x264_param_t in_effect = x264_params;
      x264_t* encoder = x264_encoder_open(&in_effect);
      if (encoder == nullptr) return;
      se::X264RateCorrection correction;
      sc::ImageBuffer screen(request.width, request.height, 4);
      auto& clock = sh::steady_loop_clock();
      auto interval = sh::frame_interval_for(request.fps);
      auto deadline = clock.now();
      // `drawn` counts new pictures: a repeat codes the last one again.
      for (unsigned n = 0, drawn = 0; n < frames; ++n) {
        if (n == 60) settled = Busy::now();
        bool repeat = n < repeats.size() && repeats[n] && n > 0;
        if (repeat && n >= 60) ++repeated;
        if (!repeat) {
          draw_bands(drawn, int(size.width), int(size.height), [&](std::uint32_t y) { return screen.row(y); });
          (*compositor)->compose_frame(screen.view(), sc::PointerState{});
          ++drawn;
        }
        const auto& picture = (*compositor)->output();
        kept.keep(n, stream_contract::PictureView{false, request.width, request.height, picture.luma.data(),
                                                  picture.luma.pitch(), picture.chroma.data(), picture.chroma.pitch()});
        deadline = sh::skip_missed_slots(deadline, clock.now(), interval);
        clock.block_until(deadline);
        deadline += interval;
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        in.img.plane[0] = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(picture.luma.data()));
        in.img.i_stride[0] = int(picture.luma.pitch());
        in.img.plane[1] = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(picture.chroma.data()));
        in.img.i_stride[1] = int(picture.chroma.pitch());
        in.i_type = n == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
        in.i_pts = n;
        x264_nal_t* nals = nullptr;
        int count = 0;
        auto start = clock.now();
        int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - start).count();
        if (n >= 60) bytes += size;
        if (size > 0) stream.insert(stream.end(), nals[0].p_payload, nals[0].p_payload + size);
        samples.push_back(std::uint32_t(took));
        if (size > 0)
          if (auto corrected = correction.after_picture(params, in_effect, double(size) * 8);
              corrected && x264_encoder_reconfig(encoder, &*corrected) == 0)
            in_effect = *corrected;
      }
      ended = Busy::now();
      x264_encoder_close(encoder);
    });
    video.join();
  }
  if (samples.empty()) {
    state.SkipWithError("x264 did not open");
    return;
  }
  // The first second settles, as in the pipeline's case.
  std::vector<std::uint32_t> measured(samples.begin() + std::min<std::size_t>(60, samples.size()), samples.end());
  state.counters["frames"] = double(measured.size());
  state.counters["repeated"] = double(repeated);
  state.counters["kbps"] = measured.empty() ? 0 : bytes * 8 * 60 / 1000 / double(measured.size());
  rate_and_picture(state, state.counters["kbps"], params, kept, stream);
  state.counters["fps"] = ended.wall_s > settled.wall_s ? double(measured.size()) / (ended.wall_s - settled.wall_s) : 0;
  state.counters["cores"] = cores_used(settled, ended);
  state.counters["p50_us"] = percentile(measured, 0.50);
  state.counters["p99_us"] = percentile(measured, 0.99);
}

}  // namespace

// Each size's pipeline before its bare case, so the bare case codes the pipeline's sequence.
BENCHMARK_CAPTURE(pipeline_h264, whole, p1080, Desktop::Whole)
    ->Name("pipeline/1080p60-h264")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline_h264, window, p1080, Desktop::Window)
    ->Name("pipeline/1080p60-h264-window")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_x264_pipeline_settings, p1080, p1080, p1080)
    ->Name("bare/x264-pipeline-settings")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline_h264, p1440, p1440, Desktop::Whole)
    ->Name("pipeline/1440p60-h264")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_x264_pipeline_settings, p1440, p1440, p1440)
    ->Name("bare/x264-pipeline-settings-1440p")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline_h264, p2160, p2160, Desktop::Whole)
    ->Name("pipeline/2160p60-h264")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_x264_pipeline_settings, p2160, p2160, p2160)
    ->Name("bare/x264-pipeline-settings-2160p")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Scaled: each pipeline before its bare case at the stream's size.
#define SCALED_PIPELINE(screen, size, name)                                         \
  BENCHMARK_CAPTURE(pipeline_scaled, screen##_##size, screen, size, Desktop::Whole) \
      ->Name("pipeline/" name "60-h264")                                            \
      ->Iterations(1)                                                               \
      ->UseRealTime()                                                               \
      ->Unit(benchmark::kMillisecond);                                              \
  BENCHMARK_CAPTURE(bare_x264_pipeline_settings, screen##_##size, size, screen)     \
      ->Name("bare/x264-pipeline-settings-" name)                                   \
      ->Iterations(1)                                                               \
      ->UseRealTime()                                                               \
      ->Unit(benchmark::kMillisecond);
constexpr Size p720{1280, 720};
SCALED_PIPELINE(p2160, p1080, "2160p-to-1080p")
SCALED_PIPELINE(p1440, p1080, "1440p-to-1080p")
SCALED_PIPELINE(p1080, p720, "1080p-to-720p")
SCALED_PIPELINE(p1080, p1440, "1080p-to-1440p")
SCALED_PIPELINE(p1080, p2160, "1080p-to-2160p")

// HEVC at 1080p60: the pipeline, then (bench_video_hevc.cpp) bare x265 on its pictures.
BENCHMARK_CAPTURE(pipeline_h264, hevc, p1080, Desktop::Whole, stream_contract::VideoCodec::Hevc)
    ->Name("pipeline/1080p60-hevc")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
