// The application list's edits, each checked and written under one hold of the lock.
#include "stream-host/state/running/app_shelf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/files/unique_fd.h"
#include "core/text/ascii.h"
#include "stream-host/state/apps/app_program.h"

namespace larkspool::stream_host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_found = "host.apps.error.notFound";
constexpr std::string_view protected_entry = "host.apps.error.protected";
constexpr std::string_view too_many = "host.apps.error.tooMany";
constexpr std::string_view bad_title = "host.apps.error.badTitle";
constexpr std::string_view duplicate_title = "host.apps.error.duplicateTitle";
constexpr std::string_view bad_path = "host.apps.error.badPath";
constexpr std::string_view open_quote = "host.apps.error.openQuote";
constexpr std::string_view bad_folder = "host.apps.error.badDir";
constexpr std::string_view bad_image = "host.apps.error.badImage";
constexpr std::string_view spawn_failure = "host.apps.error.spawn";

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

// A regular file that begins as a PNG image does: its signature, then its header chunk. Opened
// without waiting, so a FIFO put in its place cannot hold the list's lock.
bool is_png_image(const std::string& path) {
  if (!has_png_extension(path)) return false;
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  static constexpr unsigned char start[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                            0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  unsigned char head[sizeof start];
  return ::pread(fd.get(), head, sizeof head, 0) == ssize_t(sizeof head) && std::memcmp(head, start, sizeof start) == 0;
}

AppRefusal refusal(std::string_view key) { return AppRefusal{key, std::nullopt}; }

// Writes apps.json; on failure the store goes back to `before` and the page is told.
std::optional<AppRefusal> save_or_undo(AppStore& store, AppStore before, const core::Log& log) {
  auto saved = save_apps_json(store);
  if (saved) return std::nullopt;
  log.line(fmt::format("interfaz: no se pudo guardar la lista de aplicaciones ({}); el cambio se deshace",
                       saved.error().detail));
  store = std::move(before);
  return refusal(spawn_failure);
}

}  // namespace

// The extension after the last dot of the file name is "png" in any ASCII case, the dot not first.
bool has_png_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return core::equal_ignoring_ascii_case(name.substr(dot + 1), "png");
}

std::optional<AppEntry> app_by_id(AppShelf& apps, std::uint32_t id) {
  auto found = apps.store.with([&](AppStore& store) -> std::optional<AppEntry> {
    if (id == desktop_app_id) return store.desktop;
    for (const auto& entry : store.list) {
      if (entry.id == id) return entry;
    }
    return std::nullopt;
  });
  return found ? *found : std::nullopt;
}

std::optional<std::vector<AppEntry>> list_applications(AppShelf& apps) {
  return apps.store.with([](AppStore& store) {
    std::vector<AppEntry> all{store.desktop};
    all.insert(all.end(), store.list.begin(), store.list.end());
    return all;
  });
}

AppSaveResult save_application(AppShelf& apps, AppEntry entry, std::string_view search_path) {
  auto result = apps.store.with([&](AppStore& store) -> AppSaveResult {
    auto clean = sanitize_app_entry(std::move(entry));
    auto refuse = [](std::string_view key) { return AppSaveResult(std::unexpect, refusal(key)); };
    if (clean.title.empty()) return refuse(bad_title);
    // Words a quote never closes are not the ones the user meant: said, rather than guessed.
    if (split_app_arguments(clean.args).open_quote) return refuse(open_quote);
    // A program is kept by the path that was checked, so a launch starts what was saved.
    auto program = resolve_app_target(clean.target, search_path);
    if (!program)
      return AppSaveResult(std::unexpect, AppRefusal{program_fault_key(program.error()),
                                                     program_fault_detail(clean.target, search_path)});
    clean.target = std::move(*program);
    if (!clean.working_dir.empty() && !is_folder(clean.working_dir)) return refuse(bad_folder);
    if (!clean.image.empty() && !is_png_image(clean.image)) return refuse(bad_image);
    if (clean.id == desktop_app_id) return refuse(protected_entry);
    if (core::equal_ignoring_ascii_case(clean.title, store.desktop.title)) return refuse(duplicate_title);
    for (const auto& listed : store.list)
      if (listed.id != clean.id && core::equal_ignoring_ascii_case(listed.title, clean.title))
        return refuse(duplicate_title);
    AppStore before = store;
    if (clean.id != 0) {
      auto found = std::find_if(store.list.begin(), store.list.end(),
                                [&](const AppEntry& e) { return e.id == clean.id; });
      if (found == store.list.end()) return refuse(not_found);
      *found = clean;
    } else {
      if (store.list.size() >= max_stored_apps) return refuse(too_many);
      clean.id = store.next_id++;
      store.list.push_back(clean);
    }
    if (auto failure = save_or_undo(store, std::move(before), apps.log)) return AppSaveResult(std::unexpect, *failure);
    return clean.id;
  });
  if (!result) return AppSaveResult(std::unexpect, refusal(spawn_failure));
  return std::move(*result);
}

AppRemoveResult remove_application(AppShelf& apps, std::uint32_t id) {
  auto result = apps.store.with([&](AppStore& store) -> AppRemoveResult {
    if (id == desktop_app_id) return AppRemoveResult(std::unexpect, refusal(protected_entry));
    AppStore before = store;
    auto gone = std::erase_if(store.list, [&](const AppEntry& e) { return e.id == id; });
    if (gone == 0) return AppRemoveResult(std::unexpect, refusal(not_found));
    if (auto failure = save_or_undo(store, std::move(before), apps.log))
      return AppRemoveResult(std::unexpect, *failure);
    return {};
  });
  if (!result) return AppRemoveResult(std::unexpect, refusal(spawn_failure));
  return std::move(*result);
}

}  // namespace larkspool::stream_host
