// What the pairing service asks of the desktop's displays: the display list, a display's modes,
// and the virtual display driver's resolution list (vdd_settings.xml in the driver's folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream-contract/display_enumeration.h"

namespace larkspool::stream_host {

// The display queries, gathered so tests can stand in for the desktop. Blocking calls. Left as they
// are, they show a PC without displays, HDR or virtual display driver.
struct DisplaySource {
  std::function<std::vector<platform::DisplayInfo>()> displays = [] { return std::vector<platform::DisplayInfo>{}; };
  std::function<std::vector<platform::DisplayMode>(std::string_view device)> modes = [](std::string_view) {
    return std::vector<platform::DisplayMode>{};
  };
  // The driver's settings file as text; absent when missing or unreadable.
  std::function<std::optional<std::string>()> virtual_driver_settings = [] { return std::optional<std::string>{}; };
  // The HDR state of a lit display; none when there is no such display or it cannot be read.
  std::function<std::optional<platform::DisplayHdrState>(std::string_view device)> hdr = [](std::string_view) {
    return std::optional<platform::DisplayHdrState>{};
  };
  // Whether a virtual display is among the monitors now.
  std::function<bool()> virtual_monitor = [] { return false; };
  // The driver's settings file a completed pairing adds its client's size to; empty: none.
  std::filesystem::path virtual_driver_file;
};

// The displays of the display system `platform` chooses (the program's options, from its start)
// and the driver file of vdd_settings_path(platform).
DisplaySource system_display_source(const stream_contract::DisplayChoice& platform);

// The virtual display driver's settings file on the display system `platform` chooses.
std::filesystem::path vdd_settings_path(const stream_contract::DisplayChoice& platform);

// Adds "WxH at 60" to the driver's resolution list when it is in range and not listed yet; true
// only when it wrote the new entry.
bool add_virtual_display_resolution(const stream_contract::DisplayChoice& platform, std::uint32_t width,
                                    std::uint32_t height);
bool add_virtual_display_resolution_to(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height);

// How many of the sizes that paired clients named stay in the driver's list: the most recent.
constexpr std::size_t kept_native_sizes = 8;

// Where the sizes added for paired clients are remembered, oldest first ("WxH" lines): in the
// host's folder.
std::filesystem::path native_sizes_record_path(const std::filesystem::path& host_folder);

// A completed pairing's native size. Added like add_virtual_display_resolution and remembered in
// `record`; once more than `keep` are remembered, the oldest leave the record and the file.
// A size the file already lists without the record (the driver's own) is left alone. True only
// when it wrote the new entry.
bool add_native_display_size(const std::filesystem::path& file, const std::filesystem::path& record,
                             std::uint32_t width, std::uint32_t height, std::size_t keep = kept_native_sizes);

// The driver file's text edits: an entry "WxH at 60" goes right before the list's closing tag, and
// the removal takes out the last such entry with its indent and line feed (what the insertion put
// in); false when the text has no list, or no such entry.
bool insert_virtual_display_entry(std::string& text, std::uint32_t width, std::uint32_t height);
bool remove_virtual_display_entry(std::string& text, std::uint32_t width, std::uint32_t height);

// The record of native sizes: "WxH" lines, others skipped, each size once.
std::vector<std::pair<std::uint32_t, std::uint32_t>> parse_native_sizes(std::string_view text);
std::string native_sizes_text(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes);

// Every value of <tag>...</tag> that is an unsigned decimal once trimmed, in document order.
std::vector<std::uint32_t> xml_u32_values(std::string_view text, std::string_view tag);

// Index by index; as long as the shorter list.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pair_values(std::vector<std::uint32_t> first,
                                                                 std::vector<std::uint32_t> second);

}  // namespace larkspool::stream_host
