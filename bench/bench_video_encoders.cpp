// What a client's loss costs at 1080p60 on the pipeline's encoder and screen: a key frame against a
// recovery frame coded from a long-term reference, in bytes and quantiser. Plus the encoders alone:
// x264 at 1080p, x265 Main and Main10 at 1080p, in frames per second, and beside x265 Main bare
// libx265 opened with the same parameters, its threads kept on the same processors (run under
// taskset to pin both).
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <random>

#include "bench/bench_video_scene.h"
#include "stream-capture/compositor.h"
#include "stream-encode/ltr_state.h"
#include "stream-encode/tests/stream_probe.h"
#include "stream-encode/x265_settings.h"

namespace {

using namespace larkspool;
using namespace larkspool::bench_video;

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
      stream_contract::PictureView view;
      if (texture) {
        view = drifting.frame(n);
      } else {
        draw_bands(n, int(request.width), int(request.height), [&](std::uint32_t y) { return screen.row(y); });
        (*compositor)->compose_frame(screen.view(), sc::PointerState{});
        const auto& picture = (*compositor)->output();
        view = stream_contract::PictureView{false,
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
  std::vector<stream_contract::PictureView> views;
};

stream_encode::EncoderParams encode_1080p_params(stream_contract::VideoCodec codec, bool ten_bit) {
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

void encode_1080p(benchmark::State& state, stream_contract::VideoCodec codec, bool ten_bit) {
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
  auto params = encode_1080p_params(stream_contract::VideoCodec::Hevc, false);
  const x265_api* api = x265_api_get(8);
  if (api == nullptr) {
    state.SkipWithError("no 8-bit x265");
    return;
  }
  x265_param* p = api->param_alloc();
  if (!se::x265_opening_params(params, se::query_encoder_caps(stream_contract::VideoCodec::Hevc), api, *p)) {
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
  processors.opened();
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
    ++n;
    processors.after_picture();
  }
  api->encoder_close(encoder);
  api->param_free(p);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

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
BENCHMARK_CAPTURE(encode_1080p, x264, stream_contract::VideoCodec::H264, false)
    ->Name("encode/x264/1080p")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(encode_1080p, x265_main, stream_contract::VideoCodec::Hevc, false)
    ->Name("encode/x265/1080p-main")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(bare_x265_1080p_main)
    ->Name("bare/x265-1080p-main")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(encode_1080p, x265, stream_contract::VideoCodec::Hevc, true)
    ->Name("encode/x265/1080p-main10")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
