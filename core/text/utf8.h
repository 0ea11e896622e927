// UTF-8 text helpers: validation, decoding, encoding, counting by characters and Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspool::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Length of the well-formed UTF-8 sequence at the start of text, 0 when the first byte does not
// start one (or text is empty).
std::size_t utf8_sequence_length(std::string_view text);

// The code point starting the text and its byte length; a stray byte is U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode_code_point(std::string_view text);

// The code point's one to four bytes added to out. The caller keeps it at or below U+10FFFF;
// a surrogate is written as its three bytes, for readers that refuse it later.
void append_utf8(std::string& out, char32_t code_point);

// The bytes read as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first max_chars characters (Unicode scalar values; a stray byte counts as one).
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// The text without the Unicode White_Space characters at both ends, at the start, at the end.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_start_unicode_space(std::string_view text);
std::string_view trim_end_unicode_space(std::string_view text);

// The non-empty pieces between runs of White_Space characters.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace larkspool::core
