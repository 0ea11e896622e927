// A small stand-in for the interface page until the page itself is built: it names the program,
// carries this start's token for its own calls, follows the event stream, and has a background
// picture. It is served through the same routes the finished page will use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspool::client_vh {

// Every occurrence of `pattern` replaced, left to right, the inserted text not scanned again.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

// The page for this port, the token written into it.
std::string build_ui_page(std::uint16_t port, std::string_view token);
// The page's script (no token in it: it reads the token from the document).
std::string build_app_js(std::uint16_t port);
// A small dark JPEG.
std::string background_picture();

}  // namespace larkspool::client_vh
