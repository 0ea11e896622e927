// The user's settings as one object the program's start makes and hands to whoever reads or
// changes them: the kept copy of config.ini, the lock that orders edits, what a load said once and
// the notes for the window all live here, not in the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/log/log_sink.h"
#include "core/result.h"
#include "core/settings/settings.h"

namespace larkspool::core {

struct StoreFile;

// Why a save was refused, by kind: the window says each in its own language.
enum class SaveFault {
  Other,         // no kind of its own: the text alone says it
  NoDataFolder,  // nowhere to write config.ini
  TooLarge,      // the file would be longer than the load reads
  Unreadable,    // config.ini is there and cannot be read: never written over
  Create,        // the steps of writing config.ini.tmp and renaming it over config.ini
  Write,
  Sync,
  Close,
  Rename,
};

// A refused save: the error as logged (its detail the program's words), its kind, and what those
// words name.
struct SaveError : Error {
  SaveFault fault = SaveFault::Other;
  std::string file;        // the file named, when one is
  std::string why;         // the system's words, or why the file cannot be read
  std::string why_key;     // the page's key for the same (core/text/page_reason.h); empty when none
  std::uint64_t size = 0;  // TooLarge: the bytes the file would take

  SaveError(Error error, SaveFault kind = SaveFault::Other, std::string named = {}, std::string said = {})
      : Error(std::move(error)), fault(kind), file(std::move(named)), why(std::move(said)) {}
};

using SaveResult = Expected<void, SaveError>;

// What an edit did: the settings after it, whether `change` changed them and the save's outcome.
struct SettingsEdit {
  UserSettings settings;
  bool changed = false;
  SaveResult saved;
};

class SettingsStore {
 public:
  // Where config.ini is, asked at every load and save (the data folder is made or narrowed then);
  // none when there is no data folder.
  using Place = std::function<std::optional<std::filesystem::path>()>;

  // The data folder's config.ini of the places given (the program's start hands those it read).
  // What a load has to say goes to `log`.
  SettingsStore(DataPlaces places, Log log);
  SettingsStore(Place place, Log log);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Never fails: a missing or unreadable file gives the defaults. The file is read when its stamp
  // moved, otherwise the kept copy answers, so an outside edit is seen at the next load. What is
  // wrong is logged once per store: a file that cannot be read (left alone), a line a setting
  // cannot take, and a file that is not text, which is set aside as config.ini.damaged-<unix time>.
  UserSettings load();

  // Writes config.ini through config.ini.tmp and a rename; never over a config.ini that is there
  // but cannot be read, and never a file longer than the load reads (the error says so). Fails
  // when there is no data folder: nothing is written anywhere else.
  SaveResult save(const UserSettings& settings);

  // Loads, lets `change` edit the settings and saves them when it returns true, all under the
  // store's edit lock: two edits at once (two interface requests, the bridge recording its server)
  // would otherwise each save what they read and lose the other's change.
  SettingsEdit edit(const std::function<bool(UserSettings&)>& change);

  // Where config.ini is now, found as a load finds it (the data folder made or narrowed); none
  // without a data folder.
  std::optional<std::filesystem::path> file() const { return place_(); }

  // What a load said for the window since the last take (a few at most while no window takes them).
  std::vector<SettingsNote> take_notes();

 private:
  struct Kept;

  UserSettings read_file(const std::filesystem::path& path);
  void say_once(std::string text, std::optional<SettingsNote> note = std::nullopt);
  void note_for_window(SettingsNote note);
  void set_aside(const std::filesystem::path& path, const StoreFile& read);
  void forget_kept();

  Place place_;
  Log log_;
  std::mutex edit_mutex_;
  // Saves share one .tmp name; two at once would write into the same file.
  std::mutex save_mutex_;
  std::mutex kept_mutex_;
  std::shared_ptr<const Kept> kept_;
  std::mutex said_mutex_;
  std::set<std::string> said_;
  std::vector<SettingsNote> notes_;
};

}  // namespace larkspool::core
