// The pad report for the interface.
#include "client-vh/attachment/pad/pad_report_view.h"

#include <algorithm>

#include <fmt/format.h>

namespace larkspool::client_vh {

namespace {

constexpr const char* button_names[16] = {"",   "",     "menu", "view",  "a",  "b",  "x",  "y",
                                          "up", "down", "left", "right", "lb", "rb", "l3", "r3"};
constexpr const char* mode_names[3] = {"mute", "announcing", "live"};

// Stops at the shorter of length and the span, so a too large length does not read past the end.
// Bytes 2 and 10 give "02 0a".
std::string hex_bytes(std::span<const std::uint8_t> bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length && i < bytes.size(); ++i) {
    if (i != 0) text += ' ';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

// -32768 / 32767 falls just below -1, so the clamp keeps full deflection at exactly -1 on that
// side.
float axis(std::int16_t value) { return std::clamp(static_cast<float>(value) / 32767.0f, -1.0f, 1.0f); }
// Values above 1023 read as fully pressed; 511 gives about 0.4995, written as 0.500.
float trigger(std::uint16_t value) { return std::min(static_cast<float>(value) / 1023.0f, 1.0f); }

}  // namespace

void append_json_name(std::string& text, std::string_view name) {
  if (!text.empty()) text += ',';
  text += '"';
  text += name;
  text += '"';
}

// Collects the pressed names first, as the inside of a JSON array: buttons 0x0030 with share held
// give "a","b","share". The sticks and triggers go out twice, scaled under their own names and as
// plain integers in "raw".
std::string pad_report_json(const PadReportView& v) {
  std::string pressed;
  for (int bit = 0; bit < 16; ++bit) {
    if (v.buttons & (1u << bit)) append_json_name(pressed, button_names[bit]);
  }
  if (v.share) append_json_name(pressed, "share");
  if (v.guide) append_json_name(pressed, "guide");
  // The test keeps the index inside the three-entry table; a mode of 3 or more is shown as "mute".
  const char* mode = v.mode < 3 ? mode_names[v.mode] : mode_names[0];
  // The y axes flip after clamping, so a centred stick writes -0.000.
  return fmt::format(
      R"({{"mode":"{}","lx":{:.3f},"ly":{:.3f},"rx":{:.3f},"ry":{:.3f},"lt":{:.3f},"rt":{:.3f},"battery":{},"pressed":[{}],"n":{},"hb":{},"buttons":{},"raw":[{},{},{},{},{},{}],"hex":"{}"}})",
      mode, axis(v.lx), -axis(v.ly), axis(v.rx), -axis(v.ry), trigger(v.lt), trigger(v.rt), static_cast<int>(v.battery),
      pressed, v.n, v.hb, v.buttons, v.lx, v.ly, v.rx, v.ry, v.lt, v.rt,
      hex_bytes(v.raw, std::min<std::size_t>(v.raw_length, pad_report_bytes)));
}

std::optional<std::string> report_hex_text(std::span<const std::uint8_t> bytes, std::size_t length) {
  if (length == 0) return std::nullopt;
  return hex_bytes(bytes, length);
}

}  // namespace larkspool::client_vh
