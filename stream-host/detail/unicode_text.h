// Unicode text pieces the pairing service needs: White_Space splitting and lossy UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspool::stream_host::detail {

// Byte length of the White_Space character at the start of text, 0 when there is none.
std::size_t space_length_at(std::string_view text);

// The non-empty pieces between runs of White_Space characters.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// The bytes read as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code point starting the text and its byte length; a stray byte is U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode_code_point(std::string_view text);

}  // namespace larkspool::stream_host::detail
