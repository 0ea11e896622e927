// The colour lines of the stream log: the HDR summary, the reference-display metadata and the
// scaling warning.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "stream-capture/stream_colour.h"

namespace larkspool::stream_capture {

// Primaries, transfer and matrix as the encoder writes them.
std::array<std::uint32_t, 3> vui_colour_triple(std::uint8_t matrix, bool pq);

struct ColourSummary {
  StreamColour colour;
  std::uint8_t desktop_state = 0;  // as DesktopColour::hdr_state
  bool hdr_requested = false;
};

std::string hdr_summary_line(const ColourSummary& summary);
std::string hdr_metadata_line(const stream_contract::HdrMetadata& metadata);
// None when the desktop already has the canvas size.
std::optional<std::string> scaling_line(std::uint32_t desktop_width, std::uint32_t desktop_height,
                                        std::uint32_t canvas_width, std::uint32_t canvas_height);

}  // namespace larkspool::stream_capture
