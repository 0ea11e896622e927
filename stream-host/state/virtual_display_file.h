// The virtual display driver's settings file (vdd_settings.xml in the driver's folder): its
// resolution list, which a session and a completed pairing add sizes to, and the record of the
// sizes added for paired clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream-contract/display_enumeration.h"

namespace larkspool::stream_host {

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
