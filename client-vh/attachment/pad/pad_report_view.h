// The live "pad" event of the page's controller tester: the JSON text of a pad's latest decoded
// state, and the hexadecimal form of a report's first bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace larkspool::client_vh {

constexpr std::size_t pad_report_bytes = 32;

struct PadReportView {
  std::array<std::uint8_t, pad_report_bytes> raw{};
  std::uint8_t raw_length = 0;                  // at most 32
  std::uint64_t n = 0;                          // input reports so far
  std::uint64_t hb = 0;                         // status messages so far
  std::uint16_t buttons = 0;                    // GIP button word
  std::uint16_t lt = 0, rt = 0;                 // full scale 1023
  std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;  // full scale 32767, up positive
  std::int8_t battery = -1;                     // -1 until the first status message
  std::uint8_t mode = 0;                        // 0 mute, 1 announcing, 2 live
  bool share = false;
  bool guide = false;
};

// No blanks; sticks and triggers with three decimals ("-0.000" for a centred y axis).
std::string pad_report_json(const PadReportView& view);
// Appends "," unless the text is empty, then the name in double quotes (fixed ASCII names only).
void append_json_name(std::string& text, std::string_view name);
// Two lower-case hex digits per byte, one blank between; none for a length of 0.
std::optional<std::string> report_hex_text(std::span<const std::uint8_t> bytes, std::size_t length);

}  // namespace larkspool::client_vh
