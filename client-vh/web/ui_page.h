// The interface page as it is served: the compiled-in markup with its four scripts, fonts and
// controller drawing inlined, this start's token and the interface port written in; and the
// background picture the page's style sheet asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspool::client_vh {

inline constexpr std::string_view ui_version = "1.0.1";

// Every occurrence of `pattern` replaced, left to right, the inserted text not scanned again.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);
// Every "__UIPORT__" replaced by `port_text`.
std::string replace_ui_port(std::string_view text, std::string_view port_text);

// The finished page for this port, the token in its token tag. Pure; the same for the same input.
std::string build_ui_page(std::uint16_t port, std::string_view token);
// What /app.js serves: the transport and the application script, the port written in.
std::string build_app_js(std::uint16_t port);
// The background picture (baseline JPEG, 2790 × 1504); the bytes live as long as the program.
std::string_view background_picture();

}  // namespace larkspool::client_vh
