// Where the program keeps its files.
#pragma once

#include <filesystem>
#include <optional>

namespace larkspool::core {

// $LOCALAPPDATA/Larkspool, else $XDG_DATA_HOME/Larkspool, else ~/.local/share/Larkspool;
// created with its parents. Absent when it cannot be created.
std::optional<std::filesystem::path> data_folder();

// The running executable's absolute path (from /proc/self/exe).
std::optional<std::filesystem::path> executable_path();

}  // namespace larkspool::core
