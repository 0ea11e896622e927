// The page scheme and the document-start script.
#include "client-host/page_scheme.h"

#include <utility>

namespace larkspool::client_host {

namespace {

// The host handler is looked up once, when the script runs; if it is missing, postMessage throws
// inside its own try and the page sees nothing. The separate try around each step lets the beacons
// work even when window.ipc cannot be defined.
constexpr std::string_view script_template = R"JS((function () {
  try {
    var base = "http://127.0.0.1:@PORT@/__err?@TOKEN@";
    var handlers = window.webkit && window.webkit.messageHandlers;
    var host = handlers && handlers["@HANDLER@"];
    var ipc = Object.freeze({
      postMessage: function (message) {
        try { host.postMessage(String(message)); } catch (e) {}
      }
    });
    try {
      Object.defineProperty(window, "ipc", { value: ipc, configurable: false, enumerable: false, writable: false });
    } catch (e) {}
    var beacon = function (query) {
      try { new Image().src = base + query; } catch (e) {}
    };
    beacon("init=" + Date.now());
    document.addEventListener("securitypolicyviolation", function (e) {
      try {
        beacon("csp=" + encodeURIComponent((e.violatedDirective || "") + " | " + (e.blockedURI || "") + " | " +
                                           (e.sourceFile || "")));
      } catch (x) {}
    });
    window.addEventListener("error", function (e) {
      try {
        beacon("err=" + encodeURIComponent((e.message || "") + " @" + (e.filename || "") + ":" + (e.lineno || "")));
      } catch (x) {}
    });
  } catch (e) {}
})();
)JS";

std::string replaced(std::string text, std::string_view mark, std::string_view with) {
  // The search resumes after the inserted text, so a value that itself holds the mark cannot loop
  // forever.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
    text.replace(at, mark.size(), with);
  return text;
}

}  // namespace

std::string_view scheme_path(std::string_view uri) {
  auto scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  if (scheme_end != std::string_view::npos) {
    auto path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  auto query = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, query);
  return path.empty() ? std::string_view{"/"} : path;
}

platform::SchemeReply PageScheme::reply(std::string_view uri) const {
  // Only the path is searched, so "__bg" in a query still gets the page. The picture is shared
  // between replies, while the page is copied for each.
  if (scheme_path(uri).find("__bg") != std::string_view::npos) return {"image/jpeg", picture_};
  return {"text/html; charset=utf-8", std::make_shared<const std::string>(page_)};
}

// With token "abc" a beacon asks for "/__err?abc&init=..."; with none, "/__err?init=...", without
// a stray "&".
std::string document_start_script(std::uint16_t ui_port, std::string_view token, std::string_view handler) {
  std::string script(script_template);
  script = replaced(std::move(script), "@PORT@", std::to_string(ui_port));
  // The interface answers the beacons only with this start's token among the query pieces.
  script = replaced(std::move(script), "@TOKEN@", token.empty() ? std::string() : std::string(token) + "&");
  return replaced(std::move(script), "@HANDLER@", handler);
}

std::string locale_language(std::string_view lc_all, std::string_view lc_messages, std::string_view lang) {
  // The first variable that is not empty decides alone: LC_ALL "C" gives nothing even when LANG
  // names a language.
  std::string_view chosen = !lc_all.empty() ? lc_all : !lc_messages.empty() ? lc_messages : lang;
  // Cut before the comparison, so "C.UTF-8" counts as "C" too.
  chosen = chosen.substr(0, chosen.find_first_of(".@"));
  if (chosen.empty() || chosen == "C" || chosen == "POSIX") return {};
  std::string out(chosen);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace larkspool::client_host
