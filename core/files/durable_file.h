// Files that must survive a crash: written whole to a temporary file, flushed to disk, then
// renamed over the old one, so that after a crash either the old file or the new one is there.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace larkspool::core {

// The step of a careful write that failed. Each caller words it for its own log.
enum class FileStep { Create, Chmod, Write, Sync, Close, Rename };

struct FileFailure {
  FileStep step;
  std::filesystem::path file;  // the file the step worked on; for Rename, the one renamed
  int error;                   // errno as the step left it
};

template <class T>
using FileResult = core::Expected<T, FileFailure>;

// "{open|chmod|write|fsync|close|rename} {file}: {system text}".
Error describe_file_failure(const FileFailure& failure);

// Creates or truncates file (a link there is refused) with exactly the owner's bits of mode (group
// and others never get any, whatever the mode given), writes every byte and flushes them to disk.
// The file is removed when a later step fails.
FileResult<void> write_file_synced(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

// The same into a new file "<target>.XXXXXX.tmp" beside target; its path. The
// caller renames or links it into place.
FileResult<std::filesystem::path> write_temp_beside(const std::filesystem::path& target, std::string_view bytes,
                                                    mode_t mode);

// Flushes a folder's entries (the renames in it); best effort. An empty path is the current folder.
void sync_folder(const std::filesystem::path& folder);

// Renames from over to (never delete-then-rename).
FileResult<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// write_file_synced(tmp), rename_over(tmp, path), sync_folder of path's folder. The temporary
// file is removed when a step fails.
FileResult<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                              std::string_view bytes, mode_t mode);

}  // namespace larkspool::core
