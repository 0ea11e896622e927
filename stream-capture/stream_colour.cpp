// Stream colour, conversion constants and HDR metadata, in single precision.
#include "stream-capture/stream_colour.h"

#include "stream-contract/display_enumeration.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace larkspool::stream_capture {

namespace {

// Turns a stream request and what the display reports into the numbers that drawing and encoding
// need. decide_stream_colour settles the stream's colour first; csc_params and build_csc_constants
// derive the conversion constants from it, and derive_hdr_metadata joins it with the desktop's
// colour. Nothing is kept here between calls, so each result follows from the arguments and, for
// display_colour_state, the display system's answer.
bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }
bool valid(float v) { return std::isfinite(v) && v >= 0.0f; }

// Clamped before the cast, since converting a float outside the 16-bit range is undefined. The
// cast cuts fractions, so callers round first.
std::uint16_t held(float v) { return static_cast<std::uint16_t>(std::clamp(v, 0.0f, 65535.0f)); }

}  // namespace

DesktopColour x_screen_colour() {
  return DesktopColour{.bits_per_color = 8,
                       .red = {0.64f, 0.33f},
                       .green = {0.30f, 0.60f},
                       .blue = {0.15f, 0.06f},
                       .white = {0.3127f, 0.3290f},
                       .hdr_state = 0};
}

DisplayColourState display_colour_state(std::string_view device_name, const platform::PlatformOptions& displays) {
  DisplayColourState state;
  auto hdr = stream_contract::read_display_hdr_state(device_name, displays);
  // The default force_disabled of 2 is what decide_stream_colour reads as a display not found.
  if (!hdr) return state;
  state.colour_encoding = hdr->colour_encoding;
  state.supported = hdr->supported;
  state.enabled = hdr->enabled;
  state.force_disabled = hdr->forced_off;
  if (state.enabled) state.sdr_white_nits = hdr->sdr_white_nits;
  return state;
}

StreamColour decide_stream_colour(const stream_contract::StreamParameters& request, const DisplayColourState& display) {
  StreamColour colour;
  // The display has no say here: its state only affects the white level below.
  colour.hdr = request.codec == stream_contract::VideoCodec::Hevc && request.hdr_requested && request.hdr_capable;
  // Mode 3 gives BT.709 in full range, mode 1 BT.601 in full range; HDR overrides the matrix but
  // keeps the range bit.
  colour.matrix = colour.hdr ? 2 : (request.csc_mode >= 2 ? 1 : 0);
  colour.full_range = (request.csc_mode & 1) != 0;
  bool found = display.force_disabled != 2;
  colour.sdr_white_nits = found && display.enabled != 0 ? display.sdr_white_nits : 203.0f;
  return colour;
}

CscParams csc_params(const StreamColour& colour) {
  std::uint8_t wide = colour.hdr ? 1 : 0;
  // A normal stream passes 80, which build_csc_constants divides by 80, so its white is 1.
  return CscParams{colour.hdr ? colour.sdr_white_nits : 80.0f, colour.matrix, std::uint8_t(colour.full_range ? 1 : 0),
                   wide, wide};
}

std::array<std::byte, 112> Csc::bytes() const {
  std::array<std::byte, 112> out{};
  const std::array<float, 4>* rows[] = {&y_coef, &u_coef, &v_coef, &opts, &m2020_r, &m2020_g, &m2020_b};
  // Seven rows of four floats, 16 bytes each, make the 112; their order is the buffer's layout.
  for (std::size_t i = 0; i < 7; ++i) std::memcpy(out.data() + i * 16, rows[i]->data(), 16);
  return out;
}

float parse_dither_amplitude(const char* text) {
  if (text == nullptr) return 1.0f;
  std::string_view view(text);
  float value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  // The whole text must be a number: "0.5x" gives 1.0, not 0.5.
  if (ec != std::errc{} || end != view.data() + view.size()) return 1.0f;
  // "nan" and "inf" parse as floats but are no amplitude: NaN would turn every sample black.
  if (!std::isfinite(value)) return 1.0f;
  return value;
}

Csc build_csc_constants(const CscParams& params, float dither_amplitude) {
  bool wide = params.hdr != 0 || params.ten_bit != 0;
  float levels = wide ? 1023.0f : 255.0f;
  float s = wide ? 4.0f : 1.0f;
  float luma_offset = 0.0f, luma_scale = 1.0f, chroma_scale = 1.0f;
  if (params.full_range == 0) {
    // Limited range in 10 bits is the 8-bit one times 4: luma starts at 64 and spans 876 codes, up
    // to 940 of 1023.
    luma_offset = 16.0f * s / levels;
    luma_scale = 219.0f * s / levels;
    chroma_scale = 224.0f * s / levels;
  }
  float kr = 0.299f, kb = 0.114f;
  if (params.matrix == 1) {
    kr = 0.2126f;
    kb = 0.0722f;
  } else if (params.matrix == 2) {
    kr = 0.2627f;
    kb = 0.0593f;
  }
  float kg = 1.0f - kr - kb;
  float chroma_offset = 128.0f * s / levels;
  Csc csc;
  csc.y_coef = {kr * luma_scale, kg * luma_scale, kb * luma_scale, luma_offset};
  // The U weights sum to zero, as do the V weights, so any grey lands on chroma_offset.
  csc.u_coef = {-kr / (2.0f * (1.0f - kb)) * chroma_scale, -kg / (2.0f * (1.0f - kb)) * chroma_scale,
                0.5f * chroma_scale, chroma_offset};
  csc.v_coef = {0.5f * chroma_scale, -kg / (2.0f * (1.0f - kr)) * chroma_scale,
                -kb / (2.0f * (1.0f - kr)) * chroma_scale, chroma_offset};
  // In units of 80 nits: 203 becomes 2.5375.
  float white = positive_finite(params.white_nits) ? params.white_nits / 80.0f : 1.0f;
  csc.opts = {dither_amplitude, levels, white, 0.0f};
  // Each row sums to 1, so white stays white.
  csc.m2020_r = {0.6274f, 0.3293f, 0.0433f, 0.0f};
  csc.m2020_g = {0.0691f, 0.9195f, 0.0114f, 0.0f};
  csc.m2020_b = {0.0164f, 0.0880f, 0.8956f, 0.0f};
  return csc;
}

stream_contract::HdrMetadata derive_hdr_metadata(const StreamColour& colour, const DesktopColour& desktop) {
  stream_contract::HdrMetadata metadata;
  if (!colour.hdr) return metadata;
  // Chromaticities in steps of 1/50000, as x, y pairs for red, green, blue and white: 35400 is
  // 0.708. The minimum luminance counts 1/10000 nit, so 50 is 0.005.
  std::uint16_t primaries[8] = {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450};
  std::uint16_t max_luminance = 1000, min_luminance = 50, full_frame = 0;
  float fall_base = 400.0f;
  if (desktop.hdr_state != 2) {
    if (std::isfinite(desktop.max_luminance) && desktop.max_luminance >= 1.0f && desktop.max_luminance <= 10000.0f)
      max_luminance = held(std::round(desktop.max_luminance));
    const float* pairs[4] = {desktop.red, desktop.green, desktop.blue, desktop.white};
    for (int i = 0; i < 4; ++i) {
      float x = pairs[i][0], y = pairs[i][1];
      // Each pair is taken whole or its default stays; 0, 0 counts as not reported.
      if (valid(x) && valid(y) && x <= 1.0f && y <= 1.0f && (x > 0.0f || y > 0.0f)) {
        primaries[i * 2] = held(std::round(x * 50000.0f));
        primaries[i * 2 + 1] = held(std::round(y * 50000.0f));
      }
    }
    // The 6.5 limit keeps the scaled value at 65000 or less, within 16 bits.
    if (valid(desktop.min_luminance) && desktop.min_luminance <= 6.5f)
      min_luminance = held(std::round(desktop.min_luminance * 10000.0f));
    float ff = desktop.max_full_frame_luminance;
    if (std::isfinite(ff) && ff >= 1.0f && ff <= 10000.0f) {
      full_frame = held(std::round(ff));
      fall_base = static_cast<float>(full_frame);
    } else {
      full_frame = 0;
      fall_base = std::min(static_cast<float>(max_luminance), 400.0f);
    }
  }
  std::uint16_t max_cll = held(std::clamp(std::round(colour.sdr_white_nits), 1.0f, 10000.0f));
  // The average cannot exceed the peak: a white of 203 with a full frame of 150 gives 150.
  std::uint16_t max_fall = held(std::min(static_cast<float>(max_cll), fall_base));
  metadata.flag = 1;
  for (int i = 0; i < 8; ++i) metadata.values[i] = primaries[i];
  metadata.values[8] = max_luminance;
  metadata.values[9] = min_luminance;
  metadata.values[10] = max_cll;
  metadata.values[11] = max_fall;
  metadata.values[12] = full_frame;
  return metadata;
}

}  // namespace larkspool::stream_capture
