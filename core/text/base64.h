// Base64 with the standard alphabet: "=" padded out, and two readings in, a strict one for
// stored files and a lenient one for peers that break lines or drop padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace larkspool::core {

// Standard alphabet, "=" padded, no line breaks.
std::string base64_encode(ByteView bytes);

// Standard alphabet, "=" padding only at the end, a length that is a non-zero multiple of 4;
// none for anything else. What it decoded before a failure is wiped, as it may be a key.
std::optional<Bytes> base64_decode(std::string_view text);

// White space (not VT) and "=" are skipped wherever they stand; any other byte outside the
// alphabet fails. A short last group gives what its bits hold (one value alone gives one byte).
std::optional<Bytes> base64_decode_lenient(std::string_view text);

}  // namespace larkspool::core
