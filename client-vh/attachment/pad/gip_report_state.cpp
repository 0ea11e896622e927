// Pad report tracking.
#include "client-vh/attachment/pad/gip_report_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/little_endian.h"
#include "core/log/log.h"

namespace larkspool::client_vh {

namespace {

// Indexed by bit number in the button word. The two null entries must not be appended to a string,
// which is why button_names starts at bit 2.
constexpr const char* named_buttons[16] = {nullptr, nullptr, "menu", "view",  "a",  "b",  "x",  "y",
                                           "up",    "down",  "left", "right", "lb", "rb", "l3", "r3"};

// Keeps at most 32 bytes and returns how many were copied. Bytes past that count are left from an
// earlier report, so readers must go by the length.
std::uint8_t copy_prefix(std::array<std::uint8_t, 32>& to, std::span<const std::uint8_t> from) {
  auto n = std::min<std::size_t>(from.size(), to.size());
  std::copy_n(from.begin(), n, to.begin());
  return static_cast<std::uint8_t>(n);
}

void store_unknown(GipReportState& s, std::span<const std::uint8_t> report) {
  s.last_unknown_length = copy_prefix(s.last_unknown, report);
  ++s.unknown_reports;
}

// Joins names from the lowest bit up: 0x0030 gives "a+b". A word with just bits 0 or 1 set falls
// back to the fixed text.
std::string button_names(std::uint16_t buttons) {
  std::string names;
  for (int bit = 2; bit < 16; ++bit) {
    if (!(buttons & (1u << bit))) continue;
    if (!names.empty()) names += '+';
    names += named_buttons[bit];
  }
  return names.empty() ? "ninguno con nombre conocido" : names;
}

// False when the report ends the tracking here (a repeated announce or guide state).
bool decode(GipReportState& s, std::span<const std::uint8_t> r) {
  // Reads r[0], so the caller must rule out an empty report. A known command that is too short
  // breaks out of the switch and is stored as unknown, like an unlisted one.
  switch (r[0]) {
    case gip_command::announce:
      // Only an announce directly repeated is ignored. After input has moved the state to 2, a new
      // announce sets it back to 1.
      if (s.announce_state == 1) return false;
      s.announce_state = 1;
      return true;
    case gip_command::guide:
      if (r.size() < 5) break;
      if ((r[4] & 1) == s.guide) return false;
      s.guide = r[4] & 1;
      return true;
    case gip_command::status:
      if (r.size() < 5) break;
      s.battery = r[4] & 3;
      ++s.status_messages;
      return true;
    case gip_command::input:
      // The last field, right_y, takes bytes 16 and 17, so 18 is the least that can be read in
      // full.
      if (r.size() < 18) break;
      s.announce_state = 2;
      ++s.input_reports;
      s.last_input_length = copy_prefix(s.last_input, r);
      s.buttons = core::get_le16(&r[4]);
      s.left_trigger = core::get_le16(&r[6]);
      s.right_trigger = core::get_le16(&r[8]);
      s.left_x = static_cast<std::int16_t>(core::get_le16(&r[10]));
      s.left_y = static_cast<std::int16_t>(core::get_le16(&r[12]));
      s.right_x = static_cast<std::int16_t>(core::get_le16(&r[14]));
      s.right_y = static_cast<std::int16_t>(core::get_le16(&r[16]));
      // A report without the extra bytes clears share, so a press from an earlier, longer report
      // does not stick.
      if (r.size() == 18) {
        s.share = 0;
        s.extra_input_length = 0;
      } else {
        s.share = r[18] & 1;
        s.extra_input_length = copy_prefix(s.extra_input, r.subspan(18));
      }
      return true;
    default: break;
  }
  store_unknown(s, r);
  return true;
}

}  // namespace

PadReportView pad_report_view(const GipReportState& s) {
  PadReportView v;
  v.raw = s.last_input;
  v.raw_length = s.last_input_length;
  v.n = s.input_reports;
  v.hb = s.status_messages;
  v.buttons = s.buttons;
  v.lt = s.left_trigger;
  v.rt = s.right_trigger;
  v.lx = s.left_x;
  v.ly = s.left_y;
  v.rx = s.right_x;
  v.ry = s.right_y;
  // The initial 0xFF becomes -1 here, the view's mark for no status message yet; decoded values
  // are 0 to 3.
  v.battery = static_cast<std::int8_t>(s.battery);
  v.mode = s.announce_state;
  v.share = s.share != 0;
  v.guide = s.guide != 0;
  return v;
}

// Decodes first, then feeds the sinks from the updated state. A repeated announce or guide state
// stops here, with no event, log line or mouse snapshot.
void track_pad_report(GipReportState& s, std::span<const std::uint8_t> report, const PadReportSinks& sinks) {
  if (report.empty() || !decode(s, report)) return;

  if (sinks.window_shown.load(std::memory_order_relaxed))
    sinks.events.send(UiEvent{"pad", pad_report_json(pad_report_view(s))});

  // last_input_length becomes non-zero with the first full input report, so announces or status
  // messages before it do not use up this one-time line.
  if (!s.first_report_logged && s.last_input_length != 0) {
    s.first_report_logged = true;
    sinks.log.line(fmt::format("mando: primer informe de entrada, {} bytes: {}", s.last_input_length,
                               report_hex_text(s.last_input, s.last_input_length).value_or("")));
  }

  // A held button is logged once. Release updates buttons_logged without a line, so the next press
  // of the same button is logged again. A change of share alone writes nothing.
  if (s.buttons != s.buttons_logged) {
    s.buttons_logged = s.buttons;
    if (s.buttons != 0)
      sinks.log.line(fmt::format("mando: botones 0x{:04X} ({}){}", s.buttons, button_names(s.buttons),
                                 s.share ? " +COMPARTIR" : ""));
  }

  if (s.unknown_reports != s.unknown_reports_logged) {
    s.unknown_reports_logged = s.unknown_reports;
    if (auto hex = report_hex_text(s.last_unknown, s.last_unknown_length))
      sinks.log.line(fmt::format("mando: informe SIN INTERPRETAR (nº {}): {}", s.unknown_reports, *hex));
  }

  if (sinks.pad_mouse != nullptr)
    store_pad_state(*sinks.pad_mouse, PadSnapshot{s.buttons, s.left_x, s.left_y, s.right_x, s.right_y, s.share});
}

}  // namespace larkspool::client_vh
