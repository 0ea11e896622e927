// Where the program keeps its files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace larkspool::core {

// What the data folder is found from, as the program's start read it (LOCALAPPDATA, XDG_DATA_HOME,
// HOME); empty is unset, and with no home the account's home folder from the user database.
struct DataPlaces {
  std::string local_app_data;
  std::string xdg_data_home;
  std::string home;
  std::string runtime;  // XDG_RUNTIME_DIR
};

// The places the program's start read, set once by the start before its log writes a line: the
// program's own log alone writes where they put the data folder. Every other part is handed its
// places.
void set_data_places(DataPlaces places);
DataPlaces data_places();

// $LOCALAPPDATA/Larkspool, else $XDG_DATA_HOME/Larkspool, else ~/.local/share/Larkspool (a
// relative root is passed over); created with its parents, mode 0700. An existing one is narrowed
// to 0700 at every use. Absent when it cannot be created, or is another account's, or cannot be
// narrowed (one on a read-only file system is used as it is: nothing can be written there).
std::optional<std::filesystem::path> data_folder(const DataPlaces& places);

// The data folder that is there but refused, and why ("es de otra cuenta del equipo (uid N)"…).
std::optional<std::pair<std::filesystem::path, std::string>> data_folder_refusal(const DataPlaces& places);

// $XDG_RUNTIME_DIR when it is an absolute path to a folder of this account that no other account
// can enter (0700); none otherwise. Never the shared temporary folder.
std::optional<std::filesystem::path> runtime_folder(const DataPlaces& places);

// The data folder when it exists or can be made; else where it would be, neither made nor
// writable, so a save there fails instead of landing in the working folder. Always absolute.
std::filesystem::path data_folder_or_place(const DataPlaces& places);

// A folder nothing can be made in, whoever runs the program (below a device file): the data
// folder's place when it is refused, or when a part is handed no places.
std::filesystem::path unusable_data_folder();

// Why nothing can be saved in `folder` (read-only, full, not ours to write): a small file is written
// and removed again. None when it can be written.
std::optional<std::string> unwritable_reason(const std::filesystem::path& folder);

// The running executable's absolute path (from /proc/self/exe).
std::optional<std::filesystem::path> executable_path();

}  // namespace larkspool::core
