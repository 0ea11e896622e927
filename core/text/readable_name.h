// Names that others choose and a person reads (a client's device name, a phone's, a caller's): no
// character in them may change how the text around them reads, or make one name look like another.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspool::core {

// A character that changes how text reads without showing itself: a control (C0, DEL, C1), a
// format character (general category Cf: bidi embeddings, overrides and isolates, zero-width
// spaces and joiners, the byte order mark, tags …) or another default-ignorable one (variation
// selectors, Hangul fillers …).
bool is_hidden_character(char32_t c);

// The name as a person should read it: a stray byte as U+FFFD, each control as a space, each other
// hidden character dropped, each run of white space one space, none at either end, then its first
// max_chars characters. Empty when nothing in it shows.
std::string readable_name(std::string_view raw, std::size_t max_chars);

// Appends the text with each hidden character past ASCII written as "\u202e" (eight digits,
// "\U000e0001", past U+FFFF), so a log line shows it instead of obeying it. ASCII and stray bytes
// pass as they are: each log has its own escapes for the ASCII controls.
void append_hidden_escaped(std::string& out, std::string_view text);

}  // namespace larkspool::core
