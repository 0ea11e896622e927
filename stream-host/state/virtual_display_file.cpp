// The virtual display driver's settings file and the record of native sizes.
#include "stream-host/state/virtual_display_file.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/files/durable_file.h"
#include "core/files/private_files.h"
#include "core/files/store_file.h"
#include "core/text/decimal.h"
#include "core/text/utf8.h"
#include "platform/display/display_system.h"

namespace larkspool::stream_host {

namespace fs = std::filesystem;

namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// One addition at a time: a pairing and a session may both want a new size.
std::mutex settings_mutex;

// Both bounds are inclusive: 640x480 and 7680x4320 pass, 639x480 does not. Both ways of adding a
// size ask this before they read the file.
bool in_range(std::uint32_t width, std::uint32_t height) {
  return width >= 640 && width <= 7680 && height >= 480 && height <= 4320;
}

// Compares numbers, not the entry's text, so an entry with other spacing or another refresh rate
// still counts as listed.
bool is_listed(const std::string& text, std::uint32_t width, std::uint32_t height) {
  auto listed = pair_values(xml_u32_values(text, "width"), xml_u32_values(text, "height"));
  return std::find(listed.begin(), listed.end(), Size{width, height}) != listed.end();
}

// The removal searches for exactly this text. If the format changes, entries written in the old
// one are no longer found and stay in the file.
std::string entry_text(Size size) {
  return fmt::format("<resolution><width>{}</width><height>{}</height><refresh_rate>60</refresh_rate></resolution>",
                     size.first, size.second);
}

constexpr std::string_view entry_indent = "        ";

bool write_settings(const fs::path& file, const std::string& text) {
  // Through a .tmp file: the driver must never find half a settings file.
  auto tmp = fs::path(file).concat(".tmp");
  return core::replace_file(file, tmp, text, core::private_file_mode).has_value();
}

// A record that can't be read counts as empty; sizes already in the driver's list are then treated
// as not ours and left alone.
std::vector<Size> read_record(const fs::path& record) {
  auto text = core::read_store_text(record);
  if (!text) return {};
  return parse_native_sizes(*text);
}

// The folder's result is ignored; whether the file was replaced decides the return value.
bool write_record(const fs::path& record, const std::vector<Size>& sizes) {
  (void)core::make_private_folder(record.parent_path());
  auto tmp = fs::path(record).concat(".tmp");
  return core::replace_file(record, tmp, native_sizes_text(sizes), core::private_file_mode).has_value();
}

}  // namespace

fs::path vdd_settings_path(const stream_contract::DisplayChoice& platform) {
  return platform::virtual_display_root(platform) / "vdd_settings.xml";
}

bool add_virtual_display_resolution(const stream_contract::DisplayChoice& platform, std::uint32_t width,
                                    std::uint32_t height) {
  return add_virtual_display_resolution_to(vdd_settings_path(platform), width, height);
}

bool add_virtual_display_resolution_to(const fs::path& file, std::uint32_t width, std::uint32_t height) {
  // Held from the read to the write, so that two additions can't start from the same text and lose
  // one of the entries.
  std::lock_guard lock(settings_mutex);
  if (!in_range(width, height)) return false;
  auto text = core::read_store_text(file);
  // The insertion edits only the text in memory, and comes last, so a listed size or a file
  // without a list is never rewritten.
  if (!text || is_listed(*text, width, height) || !insert_virtual_display_entry(*text, width, height)) return false;
  return write_settings(file, *text);
}

fs::path native_sizes_record_path(const fs::path& host_folder) { return host_folder / "native_sizes.txt"; }

bool add_native_display_size(const fs::path& file, const fs::path& record, std::uint32_t width, std::uint32_t height,
                             std::size_t keep) {
  std::lock_guard lock(settings_mutex);
  if (!in_range(width, height)) return false;
  auto text = core::read_store_text(file);
  if (!text) return false;
  auto sizes = read_record(record);
  Size size{width, height};
  // Taken out here and appended again below, so a size that pairs again becomes the newest and is
  // the last to be dropped.
  bool remembered = std::erase(sizes, size) > 0;
  bool listed = is_listed(*text, width, height);
  // Listed but never added by us: the driver's own entry, or one a session added.
  if (listed && !remembered) return false;
  // Also reached by a remembered size that has since vanished from the file: it is put back.
  bool added = !listed && insert_virtual_display_entry(*text, width, height);
  if (!listed && !added) return false;
  sizes.push_back(size);
  bool changed = added;
  while (sizes.size() > keep) {
    // The removal stands left of the || so that it runs even when changed is already true. With
    // keep 2 and a record of A, B, adding C drops A from both the text and the record.
    changed = remove_virtual_display_entry(*text, sizes.front().first, sizes.front().second) || changed;
    sizes.erase(sizes.begin());
  }
  // The record first: an entry the record does not hold would never leave the file.
  if (!write_record(record, sizes)) return false;
  // A listed size that was remembered only moves in the record; unless an older one was dropped,
  // the driver's file is not written.
  if (changed && !write_settings(file, *text)) return false;
  return added;
}

// The new entry goes right before the first closing tag.
bool insert_virtual_display_entry(std::string& text, std::uint32_t width, std::uint32_t height) {
  auto end = text.find("</resolutions>");
  if (end == std::string::npos) return false;
  // Goes in directly at the closing tag, after any indent that tag has. The removal cuts the same
  // span and so restores the earlier text.
  text.insert(end, fmt::format("{}{}\n", entry_indent, entry_text({width, height})));
  return true;
}

bool remove_virtual_display_entry(std::string& text, std::uint32_t width, std::uint32_t height) {
  auto end = text.find("</resolutions>");
  if (end == std::string::npos) return false;
  auto entry = entry_text({width, height});
  // Searches only before the closing tag, and backwards, as insertions go to the end of the list.
  auto at = std::string_view(text).substr(0, end).rfind(entry);
  if (at == std::string_view::npos) return false;
  std::size_t from = at, to = at + entry.size();
  std::string_view before = std::string_view(text).substr(0, from);
  // Indent and line feed are taken only where present, so an entry whose surroundings were edited
  // can still be removed.
  if (before.ends_with(entry_indent)) from -= entry_indent.size();
  if (to < text.size() && text[to] == '\n') ++to;
  text.erase(from, to - from);
  return true;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_native_sizes(std::string_view text) {
  std::vector<Size> sizes;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // A last line without a line feed uses up the rest, which ends the loop. For "1920x1080\n" the
    // line is 9 characters and 10 are removed.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto cut = line.find('x');
    if (cut == std::string_view::npos) continue;
    auto width = core::parse_decimal_as<std::uint32_t>(line.substr(0, cut));
    auto height = core::parse_decimal_as<std::uint32_t>(line.substr(cut + 1));
    // A repeated size keeps its first position, and thus its age.
    if (width && height && std::find(sizes.begin(), sizes.end(), Size{*width, *height}) == sizes.end())
      sizes.emplace_back(*width, *height);
  }
  return sizes;
}

// Writes what parse_native_sizes reads, in the same order, so the oldest size stays first across a
// save and a load.
std::string native_sizes_text(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes) {
  std::string text;
  for (const auto& [width, height] : sizes) text += fmt::format("{}x{}\n", width, height);
  return text;
}

std::vector<std::uint32_t> xml_u32_values(std::string_view text, std::string_view tag) {
  std::vector<std::uint32_t> values;
  std::string pattern = fmt::format("<{}>", tag);
  std::size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string_view::npos) {
    std::size_t start = pos + pattern.size();
    // Moved past the opening tag before anything can skip the value, so each turn advances and the
    // loop ends.
    pos = start;
    auto end = text.find('<', start);
    if (end == std::string_view::npos) continue;
    // Text that is not a number is left out without a gap: "<width> 1920 </width>" yields 1920,
    // "<width>auto</width>" nothing.
    if (auto value = core::parse_decimal_as<std::uint32_t>(core::trim_unicode_space(text.substr(start, end - start))))
      values.push_back(*value);
  }
  return values;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> pair_values(std::vector<std::uint32_t> first,
                                                                 std::vector<std::uint32_t> second) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  // Surplus values are dropped: 3 widths and 2 heights give 2 pairs.
  std::size_t count = std::min(first.size(), second.size());
  for (std::size_t i = 0; i < count; ++i) pairs.emplace_back(first[i], second[i]);
  return pairs;
}

}  // namespace larkspool::stream_host
