// Where the program keeps its files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace larkspool::core {

// $LOCALAPPDATA/Larkspool, else $XDG_DATA_HOME/Larkspool, else ~/.local/share/Larkspool;
// created with its parents. Absent when it cannot be created.
std::optional<std::filesystem::path> data_folder();

// Why nothing can be saved in `folder` (read-only, full, not ours to write): a small file is written
// and removed again. None when it can be written.
std::optional<std::string> unwritable_reason(const std::filesystem::path& folder);

// The running executable's absolute path (from /proc/self/exe).
std::optional<std::filesystem::path> executable_path();

}  // namespace larkspool::core
