// The application list of the running host and its file: the services list and launch from it,
// and the page edits it through the host's controls. Each edit checks the entry and writes
// apps.json under one hold of the lock; a failed write leaves the list as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/locked.h"
#include "core/log/log_sink.h"
#include "stream-host/controls/host_controls.h"
#include "stream-host/state/apps/app_store.h"

namespace larkspool::stream_host {

struct AppShelf {
  explicit AppShelf(AppStore store, core::Log log) : store(std::move(store)), log(std::move(log)) {}

  core::Locked<AppStore> store;
  const core::Log log;  // where a failed write is said
};

// Id 1: the desktop entry; otherwise the first stored entry with the id.
std::optional<AppEntry> app_by_id(AppShelf& apps, std::uint32_t id);

// The desktop entry first, then the stored ones; none when the lock is poisoned.
std::optional<std::vector<AppEntry>> list_applications(AppShelf& apps);

// Adds (id 0) or replaces an entry; a bare program name is kept as the path found on
// `search_path`. The entry's id, or the page's error key.
AppSaveResult save_application(AppShelf& apps, AppEntry entry, std::string_view search_path);
AppRemoveResult remove_application(AppShelf& apps, std::uint32_t id);

// The extension after the last dot of the file name is "png" in any ASCII case, the dot not first.
bool has_png_extension(std::string_view path);

}  // namespace larkspool::stream_host
