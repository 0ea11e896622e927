// Witness files and the next-logon restore entry.
#include "stream-host/display/witness_files.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "core/files/durable_file.h"
#include "core/files/private_files.h"
#include "core/files/store_file.h"
#include "core/text/ascii.h"
#include "core/text/decimal.h"
#include "core/text/utf8.h"
#include "platform/desktop/autostart.h"
#include "stream-contract/display_enumeration.h"
#include "stream-host/display/display_switching.h"
#include "stream-host/display/host_displays.h"

namespace larkspool::stream_host {

namespace fs = std::filesystem;

namespace {

// The first line starting with `key` decides alone: if its value is blank the search ends with
// none, even when a later line has one. "display=" followed by "display=A" gives none. The result
// is a copy, so it outlives the text the lines point into.
std::optional<std::string> first_value(const std::vector<std::string_view>& lines, std::string_view key) {
  for (auto line : lines) {
    if (!line.starts_with(key)) continue;
    auto value = core::trim_unicode_space(line.substr(key.size()));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// Takes one optional sign, then digits, over the whole 32-bit range.
std::optional<std::int32_t> parse_signed(std::string_view text) {
  bool negative = text.starts_with('-');
  if (negative)
    text.remove_prefix(1);
  else if (text.starts_with('+'))
    text.remove_prefix(1);
  // Refuses a bare sign and a second one, so "-", "--5" and "+-5" all give none.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // The negative side reaches one further, so "-2147483648" is accepted while "2147483648" is not.
  // The negation below runs in 64 bits because that magnitude does not fit in 32.
  auto value = core::parse_decimal(text, negative ? 2147483648ull : 2147483647ull);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value));
}

// Reads the name|width|height|refresh|x|y form that attach_witness_text writes:
// "A|1920|1080|60|-1920|0" is monitor A, 1920 by 1080 at 60, placed at -1920, 0. One bad number
// drops the whole entry.
std::optional<ParkedDisplay> parse_parked(std::string_view value) {
  std::vector<std::string_view> pieces;
  while (true) {
    auto bar = value.find('|');
    // With no bar left, `bar` is npos and this takes the rest, so the last piece is stored before
    // the loop ends.
    pieces.push_back(value.substr(0, bar));
    if (bar == std::string_view::npos) break;
    value.remove_prefix(bar + 1);
  }
  // Pieces past the sixth are ignored, so a longer line still reads.
  if (pieces.size() < 6) return std::nullopt;
  auto width = core::parse_decimal_as<std::uint32_t>(pieces[1]);
  auto height = core::parse_decimal_as<std::uint32_t>(pieces[2]);
  auto refresh = core::parse_decimal_as<std::uint32_t>(pieces[3]);
  auto x = parse_signed(pieces[4]);
  auto y = parse_signed(pieces[5]);
  if (!width || !height || !refresh || !x || !y) return std::nullopt;
  return ParkedDisplay{std::string(pieces[0]), *width, *height, *refresh, *x, *y};
}

}  // namespace

core::Result<void> write_attach_witness(const fs::path& path, std::string_view display,
                                        const std::optional<std::string>& primary,
                                        const std::vector<ParkedDisplay>& parked) {
  (void)core::make_private_folder(path.parent_path());
  auto text = attach_witness_text(display, primary, parked);
  // The temporary name is the full path with ".tmp" added, which keeps it in the same folder as
  // the witness it replaces.
  if (auto written = core::replace_file(path, fs::path(path).concat(".tmp"), text, core::private_file_mode); !written)
    return std::unexpected(core::describe_file_failure(written.error()));
  return {};
}

// The keys and the order of the parked fields must stay in step with parse_attach_witness_text and
// parse_parked, which read them back by prefix and position.
std::string attach_witness_text(std::string_view display, const std::optional<std::string>& primary,
                                const std::vector<ParkedDisplay>& parked) {
  std::string text = fmt::format("display={}\n", display);
  if (primary) text += fmt::format("primary={}\n", *primary);
  for (const auto& p : parked)
    text += fmt::format("parked={}|{}|{}|{}|{}|{}\n", p.name, p.width, p.height, p.refresh, p.x, p.y);
  return text;
}

std::optional<AttachWitness> parse_attach_witness(const fs::path& path) {
  auto text = core::read_store_text(path);
  if (!text) return std::nullopt;
  return parse_attach_witness_text(*text);
}

std::optional<AttachWitness> parse_attach_witness_text(std::string_view text) {
  auto lines = core::split_lines(text);
  auto display = first_value(lines, "display=");
  if (!display) return std::nullopt;
  // A "primary=" line with a blank value reads the same as no such line.
  AttachWitness witness{*display, first_value(lines, "primary="), {}};
  for (auto line : lines) {
    // Counts the monitors kept, not the lines seen: malformed and repeated lines do not use up the
    // limit.
    if (witness.parked.size() == max_parked_displays) break;
    if (!line.starts_with("parked=")) continue;
    // 7 is the length of "parked=".
    auto parked = parse_parked(core::trim_unicode_space(line.substr(7)));
    if (!parked) continue;
    // Monitors are compared by name alone, so the first entry's mode and position win over a later
    // one's.
    bool again = std::any_of(witness.parked.begin(), witness.parked.end(),
                             [&](const ParkedDisplay& p) { return p.name == parked->name; });
    if (!again) witness.parked.push_back(std::move(*parked));
  }
  return witness;
}

// Replaces the whole file, so it holds one switch at a time: a second call leaves no trace of the
// first.
core::Result<void> write_hdr_witness(const fs::path& path, std::string_view device, bool switched_on) {
  (void)core::make_private_folder(path.parent_path());
  if (auto written = core::replace_file(path, fs::path(path).concat(".tmp"), hdr_witness_text(device, switched_on),
                                        core::private_file_mode);
      !written)
    return std::unexpected(core::describe_file_failure(written.error()));
  return {};
}

std::string hdr_witness_text(std::string_view device, bool switched_on) {
  return fmt::format("{}={}\n", switched_on ? "hdr" : "hdr_off", device);
}

std::optional<HdrWitness> parse_hdr_witness_text(std::string_view text) {
  auto lines = core::split_lines(text);
  bool has_on = false;
  // "hdr_off=" does not match here, since its fourth character is not "=". Every line is looked at
  // before choosing, so an "hdr=" line wins even below an "hdr_off=" one.
  for (auto line : lines) has_on = has_on || line.starts_with("hdr=");
  auto device = first_value(lines, has_on ? "hdr=" : "hdr_off=");
  if (!device) return std::nullopt;
  return HdrWitness{*device, has_on};
}

std::optional<HdrUndone> undo_hdr_switch(const DisplayParts& parts) {
  auto path = parts.host_folder / hdr_witness_name;
  auto text = core::read_store_text(path);
  if (!text) return std::nullopt;
  std::error_code ec;
  // Deleted before it is parsed or acted on, so the undo is tried once, and a witness that makes
  // no sense goes too. With `ec`, a failed delete does not throw and the undo goes on.
  fs::remove(path, ec);
  auto witness = parse_hdr_witness_text(*text);
  if (!witness) return std::nullopt;
  auto state = stream_contract::read_display_hdr_state(witness->device, parts.platform);
  if (!state) return std::nullopt;
  if (witness->switched_on) {
    // HDR is already off, so there is nothing to undo and nothing to report.
    if (!state->enabled) return std::nullopt;
    if (!set_display_hdr(parts, witness->device, false)) return std::nullopt;
    return HdrUndone{witness->device, false};
  }
  // A session that switched HDR off left this: switch it back on.
  if (state->enabled || !state->supported || state->forced_off) return std::nullopt;
  if (!set_display_hdr(parts, witness->device, true)) return std::nullopt;
  return HdrUndone{witness->device, true};
}

// The result is the session's display when it was still active, else the first parked monitor's
// name, else none.
std::optional<std::string> undo_display_attach(const DisplayParts& parts) {
  auto path = parts.host_folder / attach_witness_name;
  auto witness = parse_attach_witness(path);
  // Unlike undo_hdr_switch, this parses before deleting, so a witness that cannot be parsed stays
  // on disk.
  if (!witness) return std::nullopt;
  std::error_code ec;
  fs::remove(path, ec);
  if (!witness->parked.empty()) {
    reattach_parked_displays(parts, witness->parked);
    // Gives the reattached monitors time to show before is_active looks for them.
    parts.pause(std::chrono::milliseconds(800));
  }
  // Enumerates again at each call, so it sees what the reattach changed. A device that is not
  // listed counts as inactive.
  auto is_active = [&parts](std::string_view device) {
    for (const auto& display : stream_contract::enumerate_displays(parts.platform))
      if (display.device == device) return display.active;
    return false;
  };
  if (is_active(witness->display)) {
    // The primary moves before the session's display goes off, and only to a monitor that is
    // active now.
    if (witness->primary && is_active(*witness->primary)) (void)set_primary_display(parts, *witness->primary);
    (void)open_host_displays(parts)->switch_display_off(witness->display);
    return witness->display;
  }
  if (!witness->parked.empty()) return witness->parked.front().name;
  return std::nullopt;
}

void reattach_parked_displays(const DisplayParts& parts, const std::vector<ParkedDisplay>& parked) {
  // Each result is dropped, so one monitor that fails to attach does not keep the others from
  // being tried.
  for (const auto& p : parked) (void)set_display_active(parts, p.name, true);
  std::vector<const ParkedDisplay*> with_mode;
  // A zero width or refresh means there is no mode to apply: that monitor is attached only.
  for (const auto& p : parked)
    if (p.width != 0 && p.refresh != 0) with_mode.push_back(&p);
  if (!with_mode.empty()) {
    // Looks up to 20 times with 150 ms between, about 3 seconds of pauses in all, then gives up on
    // the modes and still removes the entry.
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::vector<platform::DisplayInfo> physical;
      // Virtual displays are left out, so an active one cannot end the wait before the monitors
      // show.
      for (auto& display : stream_contract::enumerate_displays(parts.platform))
        if (display.active && !display.virtual_display) physical.push_back(std::move(display));
      if (physical.size() >= with_mode.size()) {
        for (std::size_t k = 0; k < with_mode.size(); ++k)
          (void)apply_display_mode(parts, physical[k].device, with_mode[k]->width, with_mode[k]->height,
                                   with_mode[k]->refresh);
        break;
      }
      parts.pause(std::chrono::milliseconds(150));
    }
  }
  remove_restore_entry(parts);
}

void write_restore_entry(const DisplayParts& parts) {
  if (parts.restore_program.empty()) return;
  (void)platform::set_run_once(parts.platform, restore_entry_name,
                               {parts.restore_program, std::string(restore_displays_option)});
}

// Clears by the name write_restore_entry sets, so both must keep using restore_entry_name.
void remove_restore_entry(const DisplayParts& parts) {
  (void)platform::clear_run_once(parts.platform, restore_entry_name);
}

}  // namespace larkspool::stream_host
