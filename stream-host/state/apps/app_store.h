// The application list offered to clients: the built-in desktop entry and the user's entries,
// kept in apps.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log_sink.h"
#include "core/result.h"
#include "stream-host/controls/app_entry.h"

namespace larkspool::stream_host {

constexpr std::size_t max_stored_apps = 64;
constexpr std::size_t max_app_title_chars = 64;

// The root of apps.json.
struct Stored {
  std::uint32_t next_id = 0;
  std::vector<AppEntry> apps;

  bool operator==(const Stored&) const = default;
};

struct AppStore {
  AppEntry desktop;            // id 1, never stored
  std::vector<AppEntry> list;  // at most 64, ids unique and >= 2, titles not empty
  std::filesystem::path path;  // apps.json
  std::uint32_t next_id = 2;   // id of the next added entry
};

// White_Space trimmed from both ends, then control characters (U+0000..U+001F, U+007F..U+009F)
// skipped, keeping at most max_chars characters.
std::string clean_text(std::string_view text, std::size_t max_chars);

// Each text cleaned to its limit: title 64, target 1024, args 2048, working_dir 1024, image 1024.
AppEntry sanitize_app_entry(AppEntry entry);

// The built-in desktop entry for a title.
AppEntry desktop_app_entry(std::string_view desktop_title);

// Fails, saying why, when the text breaks the reader rules of apps.json.
core::Result<Stored> parse_apps_json(std::string_view text);

// The file's bytes: two-space indent, no line break at the end.
std::string apps_json_text(const Stored& stored);

// Never fails: a missing, unreadable or invalid file gives the desktop entry alone, next id 2;
// the last two with one line to `log` naming the file. An invalid one is set aside first (apps.json.damaged-<unix
// time>); an unreadable one stays as it is, and save_apps_json will not write over it.
AppStore load_app_store(std::string_view desktop_title, const std::filesystem::path& path, const core::Log& log);

// Writes the stored entries (never the desktop entry) through apps.json.tmp and a rename; never
// over an apps.json that is there but cannot be read.
core::Result<void> save_apps_json(const AppStore& store);

}  // namespace larkspool::stream_host
