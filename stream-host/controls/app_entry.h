// One application a client may start: what the host lists and launches and the page edits.
#pragma once

#include <cstdint>
#include <string>

namespace larkspool::stream_host {

constexpr std::uint32_t desktop_app_id = 1;

struct AppEntry {
  std::uint32_t id = 0;
  std::string title;
  bool hdr = false;
  std::string target;
  std::string args;
  std::string working_dir;
  bool session_follows_app = true;
  bool close_with_session = false;
  std::string image;

  bool operator==(const AppEntry&) const = default;
};

}  // namespace larkspool::stream_host
