// What the program keeps is the user's alone: folders 0700, files 0600, whoever else shares the machine.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/result.h"

namespace larkspool::core {

inline constexpr mode_t private_file_mode = 0600;
inline constexpr mode_t private_folder_mode = 0700;

// The bits of `mode` that are the owner's: group and others never get any.
constexpr mode_t owner_only(mode_t mode) { return mode & 0700; }

// Creates `folder` and its missing parents with mode 0700; an existing `folder` of this account
// loses whatever group and others could do. Fails when it is not a folder or cannot be narrowed.
Result<void> make_private_folder(const std::filesystem::path& folder);

// Opens `file` for writing (flags add O_APPEND or O_TRUNC), created with mode 0600, a link or
// anything else but a regular file there refused without waiting, and an existing file narrowed to
// its owner's bits: the descriptor, or -1 with errno set.
int open_private_for_writing(const std::filesystem::path& file, int flags);

// Narrows every folder (0700) and file (group and others' bits off) of this account under
// `folder`, `folder` included; links are not followed and what another account owns is left. The
// number of entries changed.
std::size_t narrow_private_tree(const std::filesystem::path& folder);

}  // namespace larkspool::core
