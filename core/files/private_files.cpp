// Folders and files only their owner can reach.
#include "core/files/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace larkspool::core {

namespace fs = std::filesystem;

namespace {

// Drops group and others' bits from an entry of ours already open; whether it changed.
bool narrow_open(int fd, const struct stat& info) {
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return false;
  return ::fchmod(fd, owner_only(info.st_mode & 07777)) == 0;
}

}  // namespace

Result<void> make_private_folder(const fs::path& folder) {
  fs::path partial;
  for (const fs::path& part : folder.lexically_normal()) {
    partial /= part;
    if (::mkdir(partial.c_str(), private_folder_mode) == 0 || errno == EEXIST) continue;
    return fail_errno(Errc::io, "mkdir " + partial.string());
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(Errc::io, "open " + folder.string());
  struct stat info {};
  bool narrowed = ::fstat(fd, &info) == 0 &&
                  (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0 || ::fchmod(fd, private_folder_mode) == 0);
  int error = errno;
  ::close(fd);
  if (!narrowed) {
    errno = error;
    return fail_errno(Errc::io, "chmod " + folder.string());
  }
  return {};
}

int open_private_for_writing(const fs::path& file, int flags) {
  // O_NONBLOCK: a FIFO planted there would otherwise hold the open until someone reads it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags, private_file_mode);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int error = S_ISREG(info.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = error;
    return -1;
  }
  narrow_open(fd, info);
  return fd;
}

std::size_t narrow_private_tree(const fs::path& folder) {
  std::size_t changed = 0;
  auto narrow = [&changed](const fs::path& path) {
    // Only folders and regular files are opened (a device could act on an open), without waiting,
    // and only when still the entry looked at.
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !(S_ISDIR(seen.st_mode) || S_ISREG(seen.st_mode))) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_ino == seen.st_ino && info.st_dev == seen.st_dev && narrow_open(fd, info))
      ++changed;
    ::close(fd);
  };
  narrow(folder);
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    narrow(it->path());
  }
  return changed;
}

}  // namespace larkspool::core
