// How the local interface's routes take parameters out of a request target: the pieces of the
// query split at "&", the first piece that starts with the key deciding, values read raw, as
// letters and digits only, or percent-decoded. No form parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspool::client_vh {

// "%XX" gives a byte (an optional "+" sign accepted, as %+A gives 0x0A), a failed escape keeps
// its "%", "+" gives a space; the bytes are then read as UTF-8 with U+FFFD for ill-formed parts.
std::string url_decode(std::string_view bytes);

// The text after the first "?", empty when there is none.
std::string_view query_of(std::string_view target);

// Drops U+0000..U+001F and U+007F..U+009F.
std::string drop_control_chars(std::string_view text);

// Target readers: the key without "="; absent gives an empty text.
std::string query_param(std::string_view target, std::string_view key);  // ASCII letters and digits only
std::string query_text(std::string_view target, std::string_view key);   // decoded, controls dropped
// Hexadecimal, at most 0xFFFF; none when absent or invalid.
std::optional<std::uint16_t> query_param_hex16(std::string_view target, std::string_view key);
// 0..100 (above gives 100); 0 when absent or invalid.
std::uint32_t query_param_level(std::string_view target, std::string_view key);

// Query readers: the prefix includes "=".
std::optional<std::string> query_raw(std::string_view query, std::string_view prefix);
std::optional<std::string> query_param_text(std::string_view query, std::string_view prefix);  // decoded
std::optional<float> query_param_f32(std::string_view query, std::string_view prefix);
std::optional<std::uint32_t> query_param_u32(std::string_view query, std::string_view prefix);
// True when any piece equals the text exactly.
bool query_flag(std::string_view query, std::string_view piece);

// An optional "+" then one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);
// Decimal with sign, fraction and exponent, or inf, infinity, nan in any case; nothing else.
std::optional<float> parse_f32(std::string_view text);

}  // namespace larkspool::client_vh
