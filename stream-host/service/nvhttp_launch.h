// /launch, /resume and /cancel: the stream parameters go to the session runtime as a command,
// and the client is told where to negotiate the stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "stream-host/service/nvhttp_format.h"

namespace larkspool::stream_host {

struct ServiceHost;

// The value of `key` when it is an unsigned decimal (not trimmed).
std::optional<std::uint32_t> map_get_u32(const std::map<std::string, std::string>& map, std::string_view key);

// `rikeyid` as clients send it: a signed 32-bit decimal ("-5") or an unsigned one ("4294967291"),
// the same 32 bits either way; none for anything else.
std::optional<std::uint32_t> parse_key_id(std::string_view text);

// The modes a launch may ask for: each one a display here can show and the encoders take. A side
// runs from 144 pixels, well under the smallest size a client offers (640×360, either way round),
// to 8192, the widest picture x265 takes (and far inside the 16 bits X gives a mode's side); a
// picture holds at most 8192×4352 pixels, the largest any H.264 or HEVC level allows. The frame rate
// runs from 10, a third of the least a client offers, to 240, a picture every 4.2 ms: about what the
// CPU encoders can keep up with (x264 takes some 3 ms for a 1080p picture on four cores, x265 more).
constexpr std::uint32_t launch_min_side = 144;
constexpr std::uint32_t launch_max_side = 8192;
constexpr std::uint64_t launch_max_pixels = 35'651'584;
constexpr std::uint32_t launch_min_fps = 10;
constexpr std::uint32_t launch_max_fps = 240;

struct LaunchMode {
  std::uint32_t width = 1920, height = 1080, fps = 60;
  bool operator==(const LaunchMode&) const = default;
};

enum class ModeFault {
  NotAMode,       // not three unsigned decimals separated by "x" (a fourth piece and more are ignored)
  SideTooShort,   // a side under launch_min_side
  SideTooLong,    // a side over launch_max_side
  TooManyPixels,  // both sides within bounds, but more pixels than launch_max_pixels
  RateOutOfRange  // a frame rate outside launch_min_fps to launch_max_fps
};

// The `mode` parameter read and checked against the bounds above.
core::Expected<LaunchMode, ModeFault> read_launch_mode(std::string_view text);
// The launch reply's message, naming the mode as it came: "The mode 7x3x60 cannot be shown: each
// side must be at least 144 pixels".
std::string mode_fault_english(ModeFault fault, std::string_view text);
// The same for the log, in its words.
std::string mode_fault_text(ModeFault fault, std::string_view text);

// `cert` is the certificate the request came with: it names the paired client that launched.
NvReply handle_launch_or_resume(const ServiceHost& host, const NvRequest& request, bool resume,
                                const std::optional<std::vector<std::uint8_t>>& cert = std::nullopt);
NvReply handle_cancel(const ServiceHost& host);

}  // namespace larkspool::stream_host
