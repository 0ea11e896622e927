// The colour of a stream: normal 8-bit BT.601/BT.709 or HDR 10-bit BT.2020 PQ, the conversion
// constants, the HDR metadata and the desktop's colour as the output and the display report it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/capture/capture.h"
#include "stream-contract/stream_parameters.h"
#include "stream-contract/stream_shared.h"

namespace larkspool::stream_capture {

struct StreamColour {
  bool hdr = false;
  std::uint8_t matrix = 0;  // 0 BT.601, 1 BT.709, 2 BT.2020
  bool full_range = false;
  float sdr_white_nits = 203.0f;

  bool operator==(const StreamColour&) const = default;
};

// The colour of the captured desktop; hdr_state 1 in HDR10, 0 otherwise, 2 when it cannot say.
struct DesktopColour {
  std::uint32_t bits_per_color = 0;
  float red[2] = {}, green[2] = {}, blue[2] = {}, white[2] = {};
  float min_luminance = 0, max_luminance = 0, max_full_frame_luminance = 0;
  std::uint8_t hdr_state = 2;
};

// An X screen's: 8 bits a colour, the sRGB primaries and white, HDR off, its luminance not known.
DesktopColour x_screen_colour();

// What the displays know of one display's colour; force_disabled 2 when no active display has that
// name, with an SDR white of 80. Asked of the display system `displays` chooses.
struct DisplayColourState {
  std::uint32_t colour_encoding = 0;
  float sdr_white_nits = 80.0f;
  std::uint8_t supported = 0, enabled = 0, force_disabled = 2;
};
DisplayColourState display_colour_state(std::string_view device_name, const platform::PlatformOptions& displays);

// The request's codec, HDR wishes and csc_mode with the display's colour state.
StreamColour decide_stream_colour(const stream_contract::StreamParameters& request, const DisplayColourState& display);

struct CscParams {
  float white_nits = 80.0f;
  std::uint8_t matrix = 0;
  std::uint8_t full_range = 0;
  std::uint8_t ten_bit = 0;
  std::uint8_t hdr = 0;
};
CscParams csc_params(const StreamColour& colour);

// Seven float4: luma, U and V weights with offsets; (dither amplitude, levels − 1, SDR white in
// scRGB units, 0); the rows of the BT.709 → BT.2020 matrix.
struct Csc {
  std::array<float, 4> y_coef{}, u_coef{}, v_coef{}, opts{}, m2020_r{}, m2020_g{}, m2020_b{};

  // The 112 bytes as the constant buffer holds them.
  std::array<std::byte, 112> bytes() const;
};

// A dither amplitude written as a decimal number; 1.0 when absent or not a finite number.
float parse_dither_amplitude(const char* text);
Csc build_csc_constants(const CscParams& params, float dither_amplitude);

// HDR mastering and content-light values; `on` (the flag) 0 for a normal stream. The content is the
// captured SDR desktop: its brightest light is the SDR white.
stream_contract::HdrMetadata derive_hdr_metadata(const StreamColour& colour, const DesktopColour& desktop);

}  // namespace larkspool::stream_capture
