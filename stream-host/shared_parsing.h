// Small parsing helpers the pairing service and the session side share: the number rule, XML
// numbers of the virtual display driver's settings, display mode lists, the own clients' device
// key, launch targets, SDP attributes and the touch position mapping.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspool::stream_host {

// ASCII digits with at most one leading "+", value below 2^32; nothing else.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

// Every value of <tag>...</tag> that is an unsigned decimal once trimmed, in document order.
std::vector<std::uint32_t> xml_u32_values(std::string_view text, std::string_view tag);

// Index by index; as long as the shorter list.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pair_values(std::vector<std::uint32_t> first,
                                                                 std::vector<std::uint32_t> second);

// Largest area (64-bit) first.
void sort_modes_by_area(std::vector<std::pair<std::uint32_t, std::uint32_t>>& modes);

// Sorted by area, equal neighbours dropped, at most `limit`, written "WxH" joined by ",".
std::string mode_list_text(std::vector<std::pair<std::uint32_t, std::uint32_t>> modes, std::size_t limit);

// The trimmed "larkid" parameter when it is 8..128 printable ASCII characters; else empty.
std::string parse_device_key(const std::map<std::string, std::string>& query);

enum class LaunchTargetKind { Empty = 0, Program = 1, ShellOpen = 2 };

// A URL or a document opens through the shell; exe, com, bat and cmd files start as programs.
LaunchTargetKind classify_launch_target(std::string_view target);

// The value of `key` when it is an unsigned decimal (not trimmed).
std::optional<std::uint32_t> map_get_u32(const std::map<std::string, std::string>& map, std::string_view key);

// The "a=x-ls-" attribute lines of a session description, without their "a=".
std::vector<std::string> extension_sdp_lines(std::string_view sdp);

// How client coordinates map onto the streamed screen.
struct PointerMapping {
  float offset_x = 0, offset_y = 0;
  float visible_width = 0, visible_height = 0;
  std::uint32_t scale_x = 1, scale_y = 1;
  std::uint32_t output_width = 0, output_height = 0;
  std::int32_t origin_x = 0, origin_y = 0;
};

// A client position in screen pixels, clamped inside the output rectangle.
std::pair<std::int32_t, std::int32_t> clamp_unit_pair(const PointerMapping& mapping, float x, float y);

}  // namespace larkspool::stream_host
