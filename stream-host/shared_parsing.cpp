// Shared parsing helpers of the streaming host.
#include "stream-host/shared_parsing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/cells.h"
#include "core/utf8.h"

namespace larkspool::stream_host {

namespace {

// Turns text and touch positions from outside into checked values, without shared state, so calls
// may come in any order. Bad input is not an error here: it gives an absent or empty result, is
// skipped, or falls back to a default. Numbers in XML and in maps both go through
// parse_u32_decimal, so one rule decides what a number is. Mode lists are sorted before duplicates
// are dropped, and both touch axes share one clamping routine.
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Scales the coordinate, takes off the offset, stretches the visible part to the output and adds
// the origin. With scale 1920, offset 0, visible 1920, output 1280 and origin 100, 0.5 gives 640
// and returns 740; 1.0 gives 1280, held to 1279, and returns 1379.
std::int32_t clamp_axis(float coordinate, float offset, float visible, std::uint32_t scale, std::uint32_t output,
                        std::int32_t origin) {
  std::int32_t value = 0;
  // A visible size that is zero, negative or NaN fails this test, which avoids the division and
  // leaves the result at the origin.
  if (visible > 0.0f) {
    float limit = static_cast<float>(output) - 1.0f;
    float v = (coordinate * static_cast<float>(scale) - offset) / visible * static_cast<float>(output);
    // NaN would pass through the clamp, and converting it to an integer is undefined.
    if (std::isnan(v)) {
      value = 0;
    } else {
      // An output of 0 makes the limit -1; raising it to 0 keeps the clamp's bounds in order.
      v = std::clamp(v, 0.0f, std::max(limit, 0.0f));
      float rounded = std::round(v);
      // As a float the largest int32 rounds up to 2147483648, which no longer fits, so equality
      // must be caught here too.
      if (rounded >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
        value = std::numeric_limits<std::int32_t>::max();
      } else {
        value = static_cast<std::int32_t>(rounded);
      }
    }
  }
  // i32 addition that saturates rather than wrapping.
  std::int64_t sum = static_cast<std::int64_t>(value) + origin;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  // Only one sign is removed: "+5" gives 5, while "++5" fails at the second plus and "+" alone is
  // empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value can't overflow however long the text is.
    // 4294967295 passes, 4294967296 doesn't, and leading zeros do no harm.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<std::uint32_t> xml_u32_values(std::string_view text, std::string_view tag) {
  std::vector<std::uint32_t> values;
  std::string pattern = fmt::format("<{}>", tag);
  std::size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string_view::npos) {
    std::size_t start = pos + pattern.size();
    // Moves past the opening tag before anything can be rejected, so the search goes forward even
    // when the value is bad.
    pos = start;
    auto end = text.find('<', start);
    if (end == std::string_view::npos) continue;
    // The value ends at the next "<", whichever tag that opens. A rejected value leaves no gap:
    // for tag "w", "<w>1920</w><w>x</w><w> 1280 </w>" gives 1920 and 1280.
    if (auto value = parse_u32_decimal(core::trim_unicode_space(text.substr(start, end - start))))
      values.push_back(*value);
  }
  return values;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> pair_values(std::vector<std::uint32_t> first,
                                                                 std::vector<std::uint32_t> second) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::size_t count = std::min(first.size(), second.size());
  for (std::size_t i = 0; i < count; ++i) pairs.emplace_back(first[i], second[i]);
  return pairs;
}

void sort_modes_by_area(std::vector<std::pair<std::uint32_t, std::uint32_t>>& modes) {
  auto area = [](const auto& mode) { return static_cast<std::uint64_t>(mode.first) * mode.second; };
  // Ties broken by width, so equal sizes always sit side by side.
  std::sort(modes.begin(), modes.end(), [&](const auto& a, const auto& b) {
    // 1600x900 and 1440x1000 both cover 1,440,000 pixels, so the wider one comes first.
    if (area(a) != area(b)) return area(a) > area(b);
    return a > b;
  });
}

std::string mode_list_text(std::vector<std::pair<std::uint32_t, std::uint32_t>> modes, std::size_t limit) {
  sort_modes_by_area(modes);
  // Duplicates go before the limit is applied, so they take no places: with a limit of 2,
  // 1920x1080 twice and 1280x720 gives "1920x1080,1280x720".
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  if (modes.size() > limit) modes.resize(limit);
  std::string text;
  for (const auto& [width, height] : modes) {
    if (!text.empty()) text += ',';
    text += fmt::format("{}x{}", width, height);
  }
  return text;
}

std::string parse_device_key(const std::map<std::string, std::string>& query) {
  auto found = query.find("larkid");
  if (found == query.end()) return {};
  auto key = core::trim_unicode_space(found->second);
  if (key.size() < 8 || key.size() > 128) return {};
  for (char c : key) {
    // The range starts just after the space, so a key with a space inside is refused, as is any
    // byte outside ASCII.
    if (c < '!' || c > '~') return {};
  }
  return std::string(key);
}

LaunchTargetKind classify_launch_target(std::string_view target) {
  target = core::trim_unicode_space(target);
  if (target.empty()) return LaunchTargetKind::Empty;
  if (auto sep = target.find("://"); sep != std::string_view::npos && sep > 0 && sep + 3 < target.size() &&
                                     std::all_of(target.begin(), target.begin() + sep, is_scheme_char)) {
    return LaunchTargetKind::ShellOpen;
  }
  // The final file name component; both separators count, as on the PC the target came from.
  auto slash = target.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (name.empty() || name == "..") return LaunchTargetKind::ShellOpen;
  auto dot = name.rfind('.');
  // A leading dot doesn't start an extension: a file named just ".exe" is no program.
  if (dot == std::string_view::npos || dot == 0) return LaunchTargetKind::ShellOpen;
  auto extension = name.substr(dot + 1);
  for (std::string_view program : {"exe", "com", "bat", "cmd"}) {
    if (iequals_ascii(extension, program)) return LaunchTargetKind::Program;
  }
  return LaunchTargetKind::ShellOpen;
}

std::optional<std::uint32_t> map_get_u32(const std::map<std::string, std::string>& map, std::string_view key) {
  auto found = map.find(std::string(key));
  if (found == map.end()) return std::nullopt;
  return parse_u32_decimal(found->second);
}

std::vector<std::string> extension_sdp_lines(std::string_view sdp) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A last line without a line break is still read; after it `start` lies beyond the size and the
  // loop ends.
  while (start <= sdp.size()) {
    auto end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    auto line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_end_unicode_space(line);
    // The prefix must stand at the very start of the line, in lower case: "a=x-ls-mode:1" is
    // returned as "x-ls-mode:1".
    if (line.starts_with("a=x-ls-")) lines.emplace_back(line.substr(2));
    start = end + 1;
  }
  return lines;
}

std::pair<std::int32_t, std::int32_t> clamp_unit_pair(const PointerMapping& m, float x, float y) {
  return {clamp_axis(x, m.offset_x, m.visible_width, m.scale_x, m.output_width, m.origin_x),
          clamp_axis(y, m.offset_y, m.visible_height, m.scale_y, m.output_height, m.origin_y)};
}

}  // namespace larkspool::stream_host
