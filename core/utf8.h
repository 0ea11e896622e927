// UTF-8 text helpers: validation and counting by characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace larkspool::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Length of the well-formed UTF-8 sequence at the start of text, 0 when the first byte does not
// start one (or text is empty).
std::size_t utf8_sequence_length(std::string_view text);

// The first max_chars characters (Unicode scalar values; a stray byte counts as one).
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// The text without the Unicode White_Space characters at both ends, at the start, at the end.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_start_unicode_space(std::string_view text);
std::string_view trim_end_unicode_space(std::string_view text);

}  // namespace larkspool::core
