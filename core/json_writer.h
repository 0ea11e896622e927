// Exact JSON texts the program writes: string literals built by hand.
#pragma once

#include <string>
#include <string_view>

namespace larkspool::core {

// The JSON string literal of a UTF-8 text, quotes included.
std::string json_escape_into(std::string_view text);

}  // namespace larkspool::core
