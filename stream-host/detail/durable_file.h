// Files that must survive a crash: written whole, flushed to disk, then renamed over the old one.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "core/result.h"

namespace larkspool::stream_host::detail {

// Creates or truncates `file`, writes every byte and flushes it to disk. On failure the
// partial file is removed.
core::Result<void> write_file_synced(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

// Renames `from` over `to` (never delete-then-rename).
core::Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries (the renames in it); best effort.
void sync_folder(const std::filesystem::path& folder);

// write_file_synced(tmp) + rename_over(tmp, path) + sync_folder: after a crash either the old
// file or the new one is there. The temporary file is removed when a step fails.
core::Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                std::string_view bytes, mode_t mode = 0644);

}  // namespace larkspool::stream_host::detail
