// config.ini: read once and kept while the file stays as it was, rewritten whole on every save.
#include "core/settings/settings_store.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/files/durable_file.h"
#include "core/files/private_files.h"
#include "core/files/store_file.h"
#include "core/text/page_reason.h"
#include "core/text/utf8.h"

namespace larkspool::core {
namespace fs = std::filesystem;

namespace {

// The file as stat sees it: any write, rename over it, removal or permission change moves one of
// these, so while they hold still the kept copy is what a read would give.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  mode_t mode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// None when stat fails otherwise than for a missing file: nothing is kept then.
std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    return std::nullopt;
  }
  return FileStamp{
      true, st.st_dev, st.st_ino, st.st_size, st.st_mode, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::int64_t wall_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

// File times are coarse (a clock tick here, two seconds on some file systems): a file changed
// this recently may change again, in place and to the same size, without its stamp moving. Such a
// copy is not trusted; it is read again until the change is old enough. The change time counts
// too: a copy that keeps the old modification time (cp -p, a restore) still moves it.
constexpr std::int64_t settled_after_ns = 3'000'000'000;

// Write .tmp, flush it to disk, then rename: after a crash the old file or the new one is
// there, never an empty one.
SaveResult write_replacing(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += ".tmp";
  auto replaced = replace_file(path, tmp, text, private_file_mode);
  if (replaced) return {};
  const FileFailure& failure = replaced.error();
  std::string_view what;
  SaveFault fault = SaveFault::Write;
  fs::path named = tmp;
  switch (failure.step) {
    case FileStep::Create: what = "no se pudo crear {}", fault = SaveFault::Create; break;
    case FileStep::Rename: what = "no se pudo reemplazar {}", fault = SaveFault::Rename, named = path; break;
    case FileStep::Sync: what = "no se pudo volcar {}", fault = SaveFault::Sync; break;
    case FileStep::Close: what = "no se pudo cerrar {}", fault = SaveFault::Close; break;
    case FileStep::Chmod:
    case FileStep::Write: what = "no se pudo escribir {}"; break;
  }
  errno = failure.error;
  auto failed = fail_errno(Errc::io, fmt::format(fmt::runtime(what), named.string()));
  SaveError error(std::move(failed.error()), fault, named.string(), errno_text({}, failure.error));
  error.why_key = system_reason_key(failure.error);
  return std::unexpected(std::move(error));
}

}  // namespace

struct SettingsStore::Kept {
  fs::path path;
  FileStamp stamp;
  UserSettings settings;
};

SettingsStore::SettingsStore(DataPlaces places, Log log)
    : SettingsStore([places = std::move(places)] { return settings_path(places); }, std::move(log)) {}

SettingsStore::SettingsStore(Place place, Log log) : place_(std::move(place)), log_(std::move(log)) {}

// The interface asks for the settings on every request and the bridge on every connect: the file
// is read when its stamp moved, otherwise the kept copy answers. An outside edit moves the stamp
// and is seen at the next load.
UserSettings SettingsStore::load() {
  auto path = place_();
  if (!path) return UserSettings{};
  auto before = stamp_of(*path);
  if (before) {
    std::lock_guard lock(kept_mutex_);
    if (kept_ && kept_->path == *path && kept_->stamp == *before) return kept_->settings;
  }
  std::int64_t read_at = wall_clock_ns();
  UserSettings settings = read_file(*path);
  // Kept only when nothing changed while it was read and the change before it has settled.
  auto after = stamp_of(*path);
  bool settled = before &&
                 (!before->exists || read_at - std::max(before->modified_ns, before->changed_ns) >= settled_after_ns);
  std::lock_guard lock(kept_mutex_);
  if (settled && after == before)
    kept_ = std::make_shared<const Kept>(Kept{*path, *before, settings});
  else
    kept_.reset();
  return settings;
}

UserSettings SettingsStore::read_file(const fs::path& path) {
  const std::string where = path.string();
  auto file = read_store_file(path);
  switch (file.state) {
    case StoreFile::State::Missing: return UserSettings{};  // nothing chosen yet
    case StoreFile::State::Unreadable:
      say_once(fmt::format("ajustes: no se puede leer {} ({}); valen los ajustes de fábrica y no se escribe encima",
                           where, file.reason));
      return UserSettings{};
    case StoreFile::State::Damaged: set_aside(path, file); return UserSettings{};
    case StoreFile::State::Present: break;
  }
  if (!is_valid_utf8(file.bytes)) {
    file.reason = "no es texto UTF-8";
    file.fault = StoreFault::NotText;
    set_aside(path, file);
    return UserSettings{};
  }
  if (file.bytes.empty()) {
    say_once(fmt::format("ajustes: {} está vacío; valen los ajustes de fábrica", where));
    return UserSettings{};
  }
  std::vector<SettingsComplaint> complaints;
  UserSettings settings = parse_settings_text(file.bytes, &complaints);
  for (auto& complaint : complaints)
    say_once(fmt::format("ajustes: {} {}", where, complaint.text), std::move(complaint.note));
  return settings;
}

// A file that stays wrong is read again after every change: say each thing about it once, in the
// log and, when there is one, in the window.
void SettingsStore::say_once(std::string text, std::optional<SettingsNote> note) {
  {
    std::lock_guard lock(said_mutex_);
    if (!said_.insert(text).second) return;
  }
  log_.line(std::move(text));
  if (note) note_for_window(std::move(*note));
}

// A program that runs without a window keeps a few at most.
void SettingsStore::note_for_window(SettingsNote note) {
  constexpr std::size_t kept_at_most = 16;
  std::lock_guard lock(said_mutex_);
  if (notes_.size() < kept_at_most) notes_.push_back(std::move(note));
}

std::vector<SettingsNote> SettingsStore::take_notes() {
  std::lock_guard lock(said_mutex_);
  return std::exchange(notes_, {});
}

// Under the save lock, and only while the file still holds what was read: a save that landed in
// between wrote good settings, which must stay.
void SettingsStore::set_aside(const fs::path& path, const StoreFile& read) {
  std::lock_guard lock(save_mutex_);
  auto again = read_store_file(path);
  if (again.state != read.state || again.bytes != read.bytes) return;
  fs::path moved_to;
  if (set_aside_and_log("ajustes", path, read.reason, "valen los ajustes de fábrica", log_, &moved_to))
    note_for_window(SettingsNote{SettingsNoteKind::SetAside, "", moved_to.filename().string(), read.reason, read.fault,
                                 read.limit});
}

void SettingsStore::forget_kept() {
  std::lock_guard lock(kept_mutex_);
  kept_.reset();
}

SaveResult SettingsStore::save(const UserSettings& settings) {
  auto path = place_();
  // Never a folder of our own elsewhere (the working one, say): the change is refused instead.
  if (!path)
    return std::unexpected(SaveError(Error{Errc::unavailable, "no hay carpeta de datos en la que guardar config.ini"},
                                     SaveFault::NoDataFolder));
  std::string text = settings_text(settings);
  // The next start would set a longer file aside as not ours and go back to factory settings.
  if (text.size() > store_size_limit) {
    SaveError refused(
        Error{Errc::invalid, fmt::format("no se guardan los ajustes: {} ocuparía {} bytes, más de los {} que se leen",
                                         path->string(), text.size(), store_size_limit)},
        SaveFault::TooLarge, path->string());
    refused.size = text.size();
    return std::unexpected(std::move(refused));
  }
  std::lock_guard lock(save_mutex_);
  // The next load would give the defaults again; what the file held must not go with them.
  if (auto reason = unreadable_reason(*path)) {
    SaveError refused(Error{Errc::io, fmt::format("no se escribe encima de {}, que no se puede leer ({})",
                                                  path->string(), reason->text)},
                      SaveFault::Unreadable, path->string(), reason->text);
    refused.why_key = std::move(reason->key);
    return std::unexpected(std::move(refused));
  }
  // The rename gives the file a new stamp, so the kept copy would go anyway; a save that failed
  // halfway may have left no trace in it.
  forget_kept();
  return write_replacing(*path, text);
}

SettingsEdit SettingsStore::edit(const std::function<bool(UserSettings&)>& change) {
  std::lock_guard lock(edit_mutex_);
  SettingsEdit edit{load(), false, {}};
  edit.changed = change(edit.settings);
  if (edit.changed) edit.saved = save(edit.settings);
  return edit;
}

}  // namespace larkspool::core
