// Base64 of relay data: standard alphabet with padding out, a lenient reading in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspool::stream_host {

// Standard alphabet, "=" padded, no line breaks.
std::string encode_b64(std::span<const std::uint8_t> bytes);

// White space (not VT) and "=" are skipped wherever they stand; any other byte outside the
// alphabet fails. A short last group gives what its bits hold (one value alone gives one byte).
std::optional<std::vector<std::uint8_t>> decode_b64(std::string_view text);

}  // namespace larkspool::stream_host
