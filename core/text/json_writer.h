// Exact JSON texts the program writes: string literals built by hand.
#pragma once

#include <string>
#include <string_view>

namespace larkspool::core {

// The JSON string literal of a UTF-8 text, quotes included.
std::string json_escape_into(std::string_view text);

// Appends the literal to out. With short_forms, backspace and form feed are written \b and \f
// (as the stored files have them) rather than \u0008 and \u000c. A stray byte becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text, bool short_forms = false);

}  // namespace larkspool::core
