// Hexadecimal text of bytes: upper case in the host's replies and stored certificates, lower case
// in the trust store's keys and digests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace larkspool::core {

// Two digits per byte, first byte first.
std::string hex_upper(ByteView bytes);
std::string hex_lower(ByteView bytes);

// 0..15 for a hexadecimal digit of either case, none for any other character.
std::optional<int> hex_digit_value(char c);

// Pairs of digits of either case, first pair first; none for an odd length or any other
// character (nothing is trimmed). An empty text gives no bytes.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace larkspool::core
