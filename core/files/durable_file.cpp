// Write, fsync, rename: the one way the program replaces a file it must not lose.
#include "core/files/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/files/private_files.h"
#include "core/result.h"

namespace larkspool::core {

namespace fs = std::filesystem;

namespace {

const char* step_verb(FileStep step) {
  switch (step) {
    case FileStep::Create: return "open";
    case FileStep::Chmod: return "chmod";
    case FileStep::Write: return "write";
    case FileStep::Sync: return "fsync";
    case FileStep::Close: return "close";
    case FileStep::Rename: return "rename";
  }
  return "?";
}

// errno is read before anything else can change it; the half-written file goes.
std::unexpected<FileFailure> give_up(FileStep step, const fs::path& file, int fd) {
  int error = errno;
  if (fd >= 0) ::close(fd);
  ::unlink(file.c_str());
  return std::unexpected(FileFailure{step, file, error});
}

// Writes every byte to fd, flushes it to disk and closes it; fd is closed whatever happens.
FileResult<void> fill_and_close(int fd, const fs::path& file, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return give_up(FileStep::Write, file, fd);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The rename that follows must never expose a file whose bytes are not on the disk yet.
  if (::fsync(fd) != 0) return give_up(FileStep::Sync, file, fd);
  if (::close(fd) != 0) return give_up(FileStep::Close, file, -1);
  return {};
}

}  // namespace

Error describe_file_failure(const FileFailure& failure) {
  return Error{Errc::io, fmt::format("{} {}: {}", step_verb(failure.step), failure.file.string(),
                                     core::errno_text({}, failure.error))};
}

FileResult<void> write_file_synced(const fs::path& file, std::string_view bytes, mode_t mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, owner_only(mode));
  if (fd < 0) return std::unexpected(FileFailure{FileStep::Create, file, errno});
  // A file left by an older run keeps its mode through O_TRUNC: it becomes the user's alone too.
  if (::fchmod(fd, owner_only(mode)) != 0) return give_up(FileStep::Chmod, file, fd);
  return fill_and_close(fd, file, bytes);
}

FileResult<fs::path> write_temp_beside(const fs::path& target, std::string_view bytes, mode_t mode) {
  std::string name = target.string() + ".XXXXXX.tmp";
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileFailure{FileStep::Create, name, errno});
  if (::fchmod(fd, owner_only(mode)) != 0) return give_up(FileStep::Chmod, name, fd);
  if (auto filled = fill_and_close(fd, name, bytes); !filled) return std::unexpected(std::move(filled.error()));
  return fs::path(name);
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

FileResult<void> rename_over(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(FileFailure{FileStep::Rename, from, errno});
  return {};
}

FileResult<void> replace_file(const fs::path& path, const fs::path& tmp, std::string_view bytes, mode_t mode) {
  if (auto written = write_file_synced(tmp, bytes, mode); !written) return written;
  if (auto renamed = rename_over(tmp, path); !renamed) {
    ::unlink(tmp.c_str());
    return renamed;
  }
  sync_folder(path.parent_path());
  return {};
}

}  // namespace larkspool::core
