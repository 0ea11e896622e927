// The user's config folder and the careful file writes the platform layer makes in it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "platform/options.h"

namespace larkspool::platform::detail {

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config (the password entry's home when HOME
// is unset). Not created.
// The user's config folder for these options: config_home when absolute, else the home's .config.
core::Result<std::filesystem::path> config_home(const PlatformOptions& options);

// Creates the folder and its missing parents, each with mode 0700; an existing folder is fine.
core::Result<void> make_folders(const std::filesystem::path& folder);

// Writes content to a new uniquely named .tmp file beside target with the given mode, flushed to
// disk, and returns its path. The caller renames or links it into place.
core::Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& target, std::string_view content,
                                                      mode_t mode);

// Write .tmp, then rename: after a crash the old file or the new one is there.
core::Result<void> replace_file(const std::filesystem::path& target, std::string_view content, mode_t mode);

}  // namespace larkspool::platform::detail
