// What the video benchmarks share: the screen they draw (bands of colours that shift every frame),
// the pipeline's request at a size and the encoder parameters its session opens with, percentiles.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream-capture/stream_colour.h"
#include "stream-encode/encoder.h"
#include "stream-host/session/video_loop.h"

namespace larkspool::bench_video {

// Every frame the whole screen changes: bands of 30 rows over the whole width, each two rectangles
// as (colour, x, width).
struct BandFill {
  std::uint32_t colour;
  int x, width;
};
inline std::array<BandFill, 2> band_fills(unsigned n, int band, int screen_width = 1920) {
  return {BandFill{((band * 0x071321u) + n * 0x030507u) & 0xFFFFFF, 0, screen_width},
          BandFill{~((band * 0x112233u) + n * 0x010203u) & 0xFFFFFF,
                   int((n * 13 + unsigned(band) * 53) % unsigned(screen_width - 120)), 120}};
}
constexpr int band_rows = 30;
inline int band_count(int screen_height) { return screen_height / band_rows; }

// Frame n's screen into a BGRA image of `width` × `height` (row pitch in bytes).
template <class Rows>
void draw_bands(unsigned n, int width, int height, Rows&& row) {
  for (int band = 0; band < band_count(height); ++band)
    for (const auto& fill : band_fills(n, band, width))
      for (int y = band * band_rows; y < (band + 1) * band_rows; ++y) {
        auto* pixels = reinterpret_cast<std::uint32_t*>(row(std::uint32_t(y)));
        std::fill(pixels + fill.x, pixels + fill.x + fill.width, fill.colour);
      }
}

inline std::uint32_t percentile(std::vector<std::uint32_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

// LARKSPOOL_DITHER, as the program reads it; 1 when unset.
inline float bench_dither() { return stream_capture::parse_dither_amplitude(std::getenv("LARKSPOOL_DITHER")); }

// 60 fps, 20 Mb/s at 1080p (the rate scaled with the pixels), the default preset, four slices.
inline stream_contract::StreamParameters pipeline_request(std::uint32_t width = 1920, std::uint32_t height = 1080) {
  stream_contract::StreamParameters request;
  request.width = width;
  request.height = height;
  request.fps = 60;
  request.bitrate_kbps = std::uint32_t(20000ull * width * height / (1920 * 1080));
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
inline PipelineEncoding pipeline_encoding(const stream_contract::StreamParameters& request) {
  namespace sc = stream_capture;
  namespace sh = stream_host;
  namespace contract = stream_contract;
  auto colour = sc::decide_stream_colour(request, sc::DisplayColourState{});
  contract::FrontEndFacts facts;
  facts.width = request.width;
  facts.height = request.height;
  facts.matrix = colour.matrix;
  facts.full_range = colour.full_range;
  std::uint32_t kbps = sh::encoder_kbps_for(sh::target_kbps(request.bitrate_kbps, request.bitrate_kbps),
                                            sh::first_fec_percent, std::max<std::uint32_t>(request.audio_channels, 1));
  return {colour, sh::stream_encoder_params(request, facts, kbps, {}, [](std::string) {})};
}

}  // namespace larkspool::bench_video
