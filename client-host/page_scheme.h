// The page's own scheme inside the web view: the page from memory, the background picture for any
// path holding "__bg", and the script that runs before the page's own at every document start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop/desktop.h"

namespace larkspool::client_host {

constexpr std::string_view page_scheme_name = "qv";
constexpr std::string_view page_start_address = "qv://localhost/";

// The address's path: after the authority, before the query or fragment; "/" when empty.
std::string_view scheme_path(std::string_view uri);

class PageScheme {
 public:
  PageScheme(std::string page, std::shared_ptr<const std::string> picture)
      : page_(std::move(page)), picture_(std::move(picture)) {}
  // Never fails: every address gets the page or the picture.
  platform::SchemeReply reply(std::string_view uri) const;

 private:
  std::string page_;
  std::shared_ptr<const std::string> picture_;
};

// Defines window.ipc (not configurable) over the host's message handler named `handler`, and sends
// the start, policy-violation and error beacons to the local interface.
std::string document_start_script(std::uint16_t ui_port, std::string_view token, std::string_view handler);

// The web view's first languages from the locale variables (LC_ALL, LC_MESSAGES, LANG, in that
// order): "en_US.UTF-8" gives "en-US"; none, "C" or "POSIX" give nothing.
std::string locale_language(std::string_view lc_all, std::string_view lc_messages, std::string_view lang);

}  // namespace larkspool::client_host
