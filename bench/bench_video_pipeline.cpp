// The video pipeline end to end: a private Xvfb redrawn whole every frame, captured, converted,
// encoded with x264 (20 Mb/s, P1, 4 slices) and sent to a loopback receiver, for a bounded run;
// latencies from the capture's start to the last datagram sent (p50, p99) and each stage's p99 (the
// encode stage holds the composition, which is also given on its own). The same with a desktop
// where only one 400x300 window changes each frame: capture and conversion then take its rows only.
// Beside it, bare libx264 with the pipeline's own settings on the same pictures, paced the same and
// with the same desktop drawing beside it, so the two percentiles say what the pipeline adds to the
// encoder. Where the pipeline sent a picture again (the desktop had not changed in time), the bare
// encoder is given the same picture again, so both code the same sequence.
// What a client's loss costs at 1080p60 on the pipeline's encoder and screen: a key frame against a
// recovery frame coded from a long-term reference, in bytes and quantiser.
// Plus the encoders alone: x264 at 1080p, x265 Main and Main10 at 1080p, in frames per second, and
// beside x265 Main bare libx265 opened with the same parameters, its threads kept on the same
// processors (run under taskset to pin both).
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <asio/io_context.hpp>

#include "platform/process/thread.h"
#include "stream-capture/compositor.h"
#include "stream-capture/desktop_front_end.h"
#include "stream-capture/stream_colour.h"
#include "stream-encode/encoder.h"
#include "stream-encode/ltr_state.h"
#include "stream-encode/tests/stream_probe.h"
#include "stream-encode/x264_settings.h"
#include "stream-encode/x265_settings.h"
#include "stream-host/media/video_tx.h"
#include "stream-host/session/video_loop.h"
#include "stream-host/session/video_thread.h"
#include "testkit/desktop/private_xvfb.h"

// Last: its macros (None, Bool, Status) would rewrite the headers above.
#include <X11/Xlib.h>

namespace {

using namespace larkspool;
using namespace std::chrono_literals;
namespace sh = stream_host;

// Thirty seconds at 60 fps: the p99 then rests on about seventeen frames, not five.
constexpr std::size_t pipeline_frames = 1800;

// Every frame the whole screen changes: bands of colours that shift. Frame n's two rectangles of
// each band, as (colour, x, width); each band is 30 rows over the whole 1920 width.
struct BandFill {
  std::uint32_t colour;
  int x, width;
};
std::array<BandFill, 2> band_fills(unsigned n, int band) {
  return {BandFill{((band * 0x071321u) + n * 0x030507u) & 0xFFFFFF, 0, 1920},
          BandFill{~((band * 0x112233u) + n * 0x010203u) & 0xFFFFFF, int((n * 13 + band * 53) % 1800), 120}};
}
constexpr int band_count = 36, band_rows = 30;

// The desktop's change each frame: the whole screen, or one window of 400x300 in its middle (its
// ten bands of 30 rows drawn as the screen's are, scaled to its width).
enum class Desktop { Whole, Window };
constexpr int window_width = 400, window_height = 300, window_x = 760, window_y = 390;

class Redraw {
 public:
  explicit Redraw(const std::string& display, Desktop desktop = Desktop::Whole)
      : display_(XOpenDisplay(display.c_str())) {
    thread_ = std::thread([this, desktop] {
      if (display_ == nullptr) return;
      Window root = RootWindow(display_, DefaultScreen(display_));
      Window target = root;
      if (desktop == Desktop::Window) {
        target = XCreateSimpleWindow(display_, root, window_x, window_y, window_width, window_height, 0, 0, 0x404040);
        XMapWindow(display_, target);
      }
      GC gc = XCreateGC(display_, target, 0, nullptr);
      for (unsigned n = 0; !stop_; ++n) {
        auto start = std::chrono::steady_clock::now();
        int bands = desktop == Desktop::Whole ? band_count : window_height / band_rows;
        for (int band = 0; band < bands; ++band)
          for (const auto& fill : band_fills(n, band)) {
            XSetForeground(display_, gc, fill.colour);
            int x = fill.x, width = fill.width;
            if (desktop == Desktop::Window) {
              x = x * window_width / 1920;
              width = std::max(1, width * window_width / 1920);
            }
            XFillRectangle(display_, target, gc, x, band * band_rows, unsigned(width), band_rows);
          }
        XSync(display_, False);
        draws_.push_back(std::uint32_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));
        std::this_thread::sleep_for(16ms);
      }
      XFreeGC(display_, gc);
      if (target != root) XDestroyWindow(display_, target);
    });
  }
  ~Redraw() {
    stop();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // How long the server took to draw each frame's screen: a request that meets a drawing waits
  // behind it, since the server does one thing at a time.
  const std::vector<std::uint32_t>& stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return draws_;
  }

 private:
  Display* display_;
  std::atomic<bool> stop_{false};
  std::vector<std::uint32_t> draws_;
  std::thread thread_;
};

std::uint32_t percentile(std::vector<std::uint32_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

// LARKSPOOL_DITHER, as the program reads it; 1 when unset.
float bench_dither() { return stream_capture::parse_dither_amplitude(std::getenv("LARKSPOOL_DITHER")); }

// 1080p60, 20 Mb/s, P1, four slices.
sh::StreamRequest pipeline_request() {
  sh::StreamRequest request;
  request.width = 1920;
  request.height = 1080;
  request.fps = 60;
  request.bitrate_kbps = 20000;
  request.packet_size = 1024;
  request.slices_per_frame = 4;
  request.csc_mode = 2;
  request.encoder.preset = 1;
  request.diagnosis.dither_amplitude = bench_dither();
  return request;
}

// The colour and the encoder's parameters the pipeline's session opens with for `request`.
struct PipelineEncoding {
  stream_capture::StreamColour colour;
  stream_encode::EncoderParams params;
};
PipelineEncoding pipeline_encoding(const sh::StreamRequest& request) {
  namespace sc = stream_capture;
  auto colour = sc::decide_stream_colour(request, sc::DisplayColourState{});
  sh::FrontEndFacts facts;
  facts.width = request.width;
  facts.height = request.height;
  facts.matrix = colour.matrix;
  facts.full_range = colour.full_range;
  std::uint32_t kbps = sh::encoder_kbps_for(sh::target_kbps(request.bitrate_kbps, request.bitrate_kbps),
                                            sh::first_fec_percent, std::max<std::uint32_t>(request.audio_channels, 1));
  return {colour, sh::stream_encoder_params(request, facts, kbps, {}, [](std::string) {})};
}

// Which of the whole-screen pipeline's frames were pictures sent again, in order; the bare case
// codes the same sequence. Empty until that case ran in this process.
std::vector<bool>& whole_screen_repeats() {
  static std::vector<bool> repeats;
  return repeats;
}

void pipeline_1080p60_h264(benchmark::State& state, Desktop desktop) {
  auto xvfb = testkit::PrivateXvfb::start({{1920, 1080}});
  if (!xvfb) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Redraw redraw((*xvfb)->display(), desktop);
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

  auto request = pipeline_request();
  auto shared = std::make_shared<sh::StreamShared>(request.bitrate_kbps, request.fps);
  sh::set_media_peer_address(shared->requests, receiver.local_endpoint());
  auto [events, events_rx] = core::mpsc_channel<sh::HostEvent>();
  auto socket = std::make_shared<asio::ip::udp::socket>(io,
                                                        asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket->set_option(asio::socket_base::send_buffer_size(4 << 20));
  sh::VideoParams params{request, socket, shared, events};
  auto system = platform::open_capture_system({(*xvfb)->display(), nullptr});
  auto factory = stream_capture::desktop_front_end(system);

  std::mutex mutex;
  std::condition_variable enough;
  std::vector<sh::FrameStages> samples;
  // A frame is a picture sent again when the loop counted a repeat since the frame before.
  std::vector<bool> repeats;
  std::uint64_t repeats_seen = 0;
  sh::FrameObserver observer = [&](const sh::FrameStages& stages) {
    std::lock_guard lock(mutex);
    samples.push_back(stages);
    auto counted = shared->counters.repeated_frames.load();
    repeats.push_back(counted != repeats_seen);
    repeats_seen = counted;
    if (samples.size() >= pipeline_frames) {
      shared->lifecycle.stop.store(1);
      enough.notify_all();
    }
  };
  for (auto _ : state) {
    // On a thread set up as the stream's video thread is (raised priority, fine timer slack): the
    // encoder's and the conversion's helper threads inherit it.
    std::optional<sh::VideoError> failure;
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
  samples.resize(std::min(samples.size(), pipeline_frames));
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
  if (desktop == Desktop::Whole) whole_screen_repeats() = repeats;
  state.counters["frames"] = double(total.size());
  state.counters["repeated"] = double(repeated);
  state.counters["kbps"] = total.empty() ? 0 : bytes * 8 * 60 / 1000 / double(total.size());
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

// libx264 called directly with the parameters the pipeline's encoder opens with, on the pictures the
// pipeline's screen shows (drawn and converted in memory, outside the measured time), one picture a
// frame interval on a thread set up like the video thread, while the same private X server redraws
// its screen as in the pipeline's case. After each picture x264 takes the rate correction the
// pipeline's encoder applies (sliced threads under-spend the rate), so both code at the same rate:
// a higher rate costs x264 more time. Only the encoder call is measured; `kbps` in both cases says
// what the encoder spent.
void bare_x264_pipeline_settings(benchmark::State& state) {
  namespace sc = stream_capture;
  namespace se = stream_encode;
  auto request = pipeline_request();
  auto encoding = pipeline_encoding(request);
  auto& colour = encoding.colour;
  auto& params = encoding.params;
  x264_param_t x264_params;
  if (!se::x264_opening_params(params, se::query_encoder_caps(se::VideoCodec::H264), 1.0, x264_params)) {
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
  auto xvfb = testkit::PrivateXvfb::start({{1920, 1080}});
  if (!xvfb) {
    state.SkipWithError("no Xvfb");
    return;
  }
  Redraw redraw((*xvfb)->display());
  const auto& repeats = whole_screen_repeats();
  if (repeats.empty()) state.SetLabel("the whole-screen pipeline did not run first: no picture repeated");
  std::size_t repeated = 0;
  for (auto _ : state) {
    std::thread video([&] {
      platform::raise_current_thread_priority();
      platform::set_media_thread_class("Games");
      x264_param_t in_effect = x264_params;
      x264_t* encoder = x264_encoder_open(&in_effect);
      if (encoder == nullptr) return;
      se::X264RateCorrection correction;
      sc::ImageBuffer screen(request.width, request.height, 4);
      auto& clock = sh::steady_loop_clock();
      auto interval = sh::frame_interval_for(request.fps);
      auto deadline = clock.now();
      // `drawn` counts new pictures: a repeat codes the last one again.
      for (unsigned n = 0, drawn = 0; n < pipeline_frames; ++n) {
        bool repeat = n < repeats.size() && repeats[n] && n > 0;
        if (repeat && n >= 60) ++repeated;
        if (!repeat) {
          for (int band = 0; band < band_count; ++band)
            for (const auto& fill : band_fills(drawn, band))
              for (int y = band * band_rows; y < (band + 1) * band_rows; ++y) {
                auto* row = reinterpret_cast<std::uint32_t*>(screen.row(std::uint32_t(y)));
                std::fill(row + fill.x, row + fill.x + fill.width, fill.colour);
              }
          (*compositor)->compose_frame(screen.view(), sc::PointerState{});
          ++drawn;
        }
        const auto& picture = (*compositor)->output();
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
        samples.push_back(std::uint32_t(took));
        if (size > 0)
          if (auto corrected = correction.after_picture(params, in_effect, double(size) * 8);
              corrected && x264_encoder_reconfig(encoder, &*corrected) == 0)
            in_effect = *corrected;
      }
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
  state.counters["p50_us"] = percentile(measured, 0.50);
  state.counters["p99_us"] = percentile(measured, 0.99);
}

// The pipeline's screen composed in memory (or the drifting texture of the encoder tests, as a game
// moves), coded by the pipeline's encoder with its long-term bookkeeping: every two seconds a key
// frame is forced, and a second after each a loss of the last three frames is reported, which the
// next picture answers from a long-term reference.
void key_frame_against_recovery_frame(benchmark::State& state, bool texture) {
  namespace sc = stream_capture;
  namespace se = stream_encode;
  auto request = pipeline_request();
  auto encoding = pipeline_encoding(request);
  auto& colour = encoding.colour;
  auto& params = encoding.params;
  auto encoder = se::open_encoder(params);
  auto compositor = sc::build_compositor(sc::CapturePixelFormat::bgra8(), request.width, request.height, request.width,
                                         request.height, colour, sc::CompositorOptions{2, nullptr, bench_dither()});
  if (!encoder || !compositor) {
    state.SkipWithError("encoder or compositor");
    return;
  }
  se::LtrState ltr(se::ltr_count((*encoder)->params(), (*encoder)->caps()));
  sc::ImageBuffer screen(request.width, request.height, 4);
  se::testing::DriftingTexture drifting(request.width, request.height);
  std::vector<std::uint32_t> key_bytes, recovery_bytes, other_bytes, key_qp, recovery_qp, other_qp;
  for (auto _ : state) {
    for (std::uint32_t index = 1; index <= 1200; ++index) {
      unsigned n = index - 1;
      se::PictureView view;
      if (texture) {
        view = drifting.frame(n);
      } else {
        for (int band = 0; band < band_count; ++band)
          for (const auto& fill : band_fills(n, band))
            for (int y = band * band_rows; y < (band + 1) * band_rows; ++y) {
              auto* row = reinterpret_cast<std::uint32_t*>(screen.row(std::uint32_t(y)));
              std::fill(row + fill.x, row + fill.x + fill.width, fill.colour);
            }
        (*compositor)->compose_frame(screen.view(), sc::PointerState{});
        const auto& picture = (*compositor)->output();
        view = se::PictureView{false,
                               request.width,
                               request.height,
                               picture.luma.data(),
                               picture.luma.pitch(),
                               picture.chroma.data(),
                               picture.chroma.pitch()};
      }
      bool forced = index == 1 || index % 120 == 0;
      std::optional<std::uint32_t> lost;
      if (index % 120 == 60) lost = index - 3;
      auto d = ltr.decide(forced, lost, index);
      se::PictureControl control{d.force_key, index};
      control.mark_ltr = d.mark;
      control.mark_slot = ltr.next_slot();
      control.use_ltr = d.recovery;
      control.use_bitmap = d.use_bitmap;
      auto frame = (*encoder)->encode(view, control);
      if (!frame) {
        state.SkipWithError("encode");
        return;
      }
      ltr.encoded(frame->ltr_frame);
      ltr.handed_on();
      if (index < 120) continue;  // the rate settles
      auto bytes = std::uint32_t(frame->data.size());
      if (frame->key_frame()) {
        key_bytes.push_back(bytes);
        key_qp.push_back(frame->avg_qp);
      } else if (d.recovery) {
        recovery_bytes.push_back(bytes);
        recovery_qp.push_back(frame->avg_qp);
      } else {
        other_bytes.push_back(bytes);
        other_qp.push_back(frame->avg_qp);
      }
    }
  }
  state.counters["key_frames"] = double(key_bytes.size());
  state.counters["recovery_frames"] = double(recovery_bytes.size());
  state.counters["key_bytes_p50"] = percentile(key_bytes, 0.5);
  state.counters["recovery_bytes_p50"] = percentile(recovery_bytes, 0.5);
  state.counters["other_bytes_p50"] = percentile(other_bytes, 0.5);
  state.counters["key_qp_p50"] = percentile(key_qp, 0.5);
  state.counters["recovery_qp_p50"] = percentile(recovery_qp, 0.5);
  state.counters["other_qp_p50"] = percentile(other_qp, 0.5);
}

// Frames of gradients and noise, so every picture costs the encoder real work.
struct Pictures {
  Pictures(bool ten_bit, std::size_t count) {
    std::mt19937 random(7);
    std::size_t sample = ten_bit ? 2 : 1;
    for (std::size_t n = 0; n < count; ++n) {
      auto& luma = lumas.emplace_back(std::size_t(1920) * 1080 * sample);
      auto& chroma = chromas.emplace_back(std::size_t(1920) * 540 * sample);
      for (std::size_t i = 0; i < 1920 * 1080; ++i) {
        unsigned v = unsigned((i % 1920 + i / 1920 + n * 9) & 0xFF) / 2 + (random() & 31);
        if (ten_bit) {
          std::uint16_t code = std::uint16_t((v * 4) << 6);
          std::memcpy(&luma[i * 2], &code, 2);
        } else {
          luma[i] = std::byte(v);
        }
      }
      for (std::size_t i = 0; i < 1920 * 540; ++i) {
        unsigned v = 128 + ((i + n * 5) % 40) - 20;
        if (ten_bit) {
          std::uint16_t code = std::uint16_t((v * 4) << 6);
          std::memcpy(&chroma[i * 2], &code, 2);
        } else {
          chroma[i] = std::byte(v);
        }
      }
      views.push_back({ten_bit, 1920, 1080, luma.data(), 1920 * sample, chroma.data(), 1920 * sample});
    }
  }
  std::vector<std::vector<std::byte>> lumas, chromas;
  std::vector<stream_encode::PictureView> views;
};

stream_encode::EncoderParams encode_1080p_params(stream_encode::VideoCodec codec, bool ten_bit) {
  stream_encode::EncoderParams params;
  params.codec = codec;
  params.width = 1920;
  params.height = 1080;
  params.fps_num = 60;
  params.bitrate_bps = 20'000'000;
  params.ten_bit = ten_bit;
  if (ten_bit) params.matrix = 2;
  return params;
}

void encode_1080p(benchmark::State& state, stream_encode::VideoCodec codec, bool ten_bit) {
  auto params = encode_1080p_params(codec, ten_bit);
  auto encoder = stream_encode::open_encoder(params);
  if (!encoder) {
    state.SkipWithError("encoder");
    return;
  }
  Pictures pictures(ten_bit, 8);
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto frame = (*encoder)->encode(pictures.views[n % pictures.views.size()], {n == 0, n});
    benchmark::DoNotOptimize(frame);
    ++n;
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// libx265 called directly with the parameters the HEVC encoder opens with (8 bits, 20 Mb/s, four
// slices): pictures go in one after the other and come out when x265 hands them out, without the
// flush that gives each picture back in the call that took it. The planes are split beforehand.
void bare_x265_1080p_main(benchmark::State& state) {
  namespace se = stream_encode;
  auto params = encode_1080p_params(se::VideoCodec::Hevc, false);
  const x265_api* api = x265_api_get(8);
  if (api == nullptr) {
    state.SkipWithError("no 8-bit x265");
    return;
  }
  x265_param* p = api->param_alloc();
  if (!se::x265_opening_params(params, se::query_encoder_caps(se::VideoCodec::Hevc), api, *p)) {
    api->param_free(p);
    state.SkipWithError("x265 refused the settings");
    return;
  }
  se::X265Processors processors;
  if (!processors.pool().empty()) p->numaPools = processors.pool().c_str();
  x265_encoder* encoder = api->encoder_open(p);
  if (encoder == nullptr) {
    api->param_free(p);
    state.SkipWithError("x265 did not open");
    return;
  }
  processors.apply();
  Pictures pictures(false, 8);
  std::vector<std::vector<std::uint8_t>> us, vs;
  for (const auto& view : pictures.views) {
    auto& u = us.emplace_back(std::size_t(960) * 540);
    auto& v = vs.emplace_back(std::size_t(960) * 540);
    for (std::size_t y = 0; y < 540; ++y)
      for (std::size_t x = 0; x < 960; ++x) {
        u[y * 960 + x] = std::uint8_t(view.chroma[y * view.chroma_pitch + 2 * x]);
        v[y * 960 + x] = std::uint8_t(view.chroma[y * view.chroma_pitch + 2 * x + 1]);
      }
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::size_t i = n % pictures.views.size();
    x265_picture in, out;
    api->picture_init(p, &in);
    api->picture_init(p, &out);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    in.planes[0] = const_cast<std::byte*>(pictures.views[i].luma);
    in.stride[0] = 1920;
    in.planes[1] = us[i].data();
    in.planes[2] = vs[i].data();
    in.stride[1] = in.stride[2] = 960;
    in.sliceType = n == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    in.pts = std::int64_t(n);
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    benchmark::DoNotOptimize(api->encoder_encode(encoder, &nals, &count, &in, &out));
    if (n++ == 0) processors.apply();
  }
  api->encoder_close(encoder);
  api->param_free(p);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(pipeline_1080p60_h264, whole, Desktop::Whole)
    ->Name("pipeline/1080p60-h264")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline_1080p60_h264, window, Desktop::Window)
    ->Name("pipeline/1080p60-h264-window")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(bare_x264_pipeline_settings)
    ->Name("bare/x264-pipeline-settings")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(key_frame_against_recovery_frame, desktop, false)
    ->Name("loss/x264/1080p60-key-vs-recovery-desktop")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(key_frame_against_recovery_frame, texture, true)
    ->Name("loss/x264/1080p60-key-vs-recovery-texture")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_1080p, x264, stream_encode::VideoCodec::H264, false)
    ->Name("encode/x264/1080p")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(encode_1080p, x265_main, stream_encode::VideoCodec::Hevc, false)
    ->Name("encode/x265/1080p-main")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(bare_x265_1080p_main)
    ->Name("bare/x265-1080p-main")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(encode_1080p, x265, stream_encode::VideoCodec::Hevc, true)
    ->Name("encode/x265/1080p-main10")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
