// The page assembly: seven replacements over the compiled-in markup, the port last so that it
// also reaches the placeholder inside the inlined transport.
#include "client-vh/web/ui_page.h"

#include "client-vh/ui/ui_texts.h"

namespace larkspool::client_vh {

// Builds the served page and script by joining compiled-in texts and filling in their markers, one
// replace_all pass per marker. Each pass also scans what earlier passes inserted, so the scripts
// and fonts must go in before the version, token and port for markers inside them to be filled.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
  // An empty pattern would be found at every position without moving forward, and the loop would
  // not end.
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    auto found = text.find(pattern, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, found - at));
    out.append(replacement);
    at = found + pattern.size();
  }
}

std::string replace_ui_port(std::string_view text, std::string_view port_text) {
  return replace_all(text, "__UIPORT__", port_text);
}

std::string build_ui_page(std::uint16_t port, std::string_view token) {
  const auto& t = ui_texts();
  std::string scripts;
  scripts.reserve(t.translation.size() + t.translator.size() + t.transport.size() + t.application.size() + 64);
  scripts.append("<script>\n").append(t.translation);
  scripts.append("\n</script>\n<script>\n").append(t.translator);
  scripts.append("\n</script>\n<script>\n").append(t.transport);
  scripts.append("\n</script>\n<script>\n").append(t.application);
  scripts.append("\n</script>");
  // The tag must match the markup byte for byte. Otherwise nothing is replaced, no error is
  // raised, and the page keeps its reference to /app.js.
  auto page = replace_all(t.markup, "<script src=\"/app.js\"></script>", scripts);
  page = replace_all(page, "<!--FONTS-->", "<style>\n" + std::string(t.fonts) + "\n</style>");
  page = replace_all(page, "<!--GAMEPAD-->", t.drawing);
  page = replace_all(page, "__VERSION__", ui_version);
  page = replace_all(page, "__UITOKEN__", token);
  return replace_ui_port(page, std::to_string(port));
}

std::string build_app_js(std::uint16_t port) {
  const auto& t = ui_texts();
  std::string body(t.transport);
  // The newline keeps the last line of the transport from running into the first line of the
  // application.
  body.append("\n").append(t.application);
  return replace_ui_port(body, std::to_string(port));
}

std::string_view background_picture() { return ui_texts().picture; }

}  // namespace larkspool::client_vh
