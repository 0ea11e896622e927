// Regular files only, opened without blocking.
#include "core/files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace larkspool::core {

Expected<RegularFile, FileRefused> RegularFile::open(const std::string& path) {
  // c_str() ends at the first NUL, so a name holding one would open a different, shorter path.
  if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(FileRefused::Unreadable);
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) return std::unexpected(FileRefused::Unreadable);
  if (!S_ISREG(seen.st_mode)) return std::unexpected(FileRefused::NotRegular);
  // O_NONBLOCK: should the name now be a FIFO, open returns at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(FileRefused::Unreadable);
  struct stat opened {};
  // fstat asks about the descriptor, not the name, so the type and size belong to the file that
  // will be read.
  if (::fstat(fd, &opened) != 0) {
    ::close(fd);
    return std::unexpected(FileRefused::Unreadable);
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return std::unexpected(FileRefused::NotRegular);
  }
  return RegularFile(fd, static_cast<std::uint64_t>(opened.st_size));
}

RegularFile::~RegularFile() {
  // A moved-from object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

Expected<std::size_t, FileRefused> RegularFile::read_some(void* to, std::size_t n) {
  auto* at = static_cast<char*>(to);
  std::size_t got = 0;
  // One read may return less than asked, so the loop goes on until n bytes or the end of the file.
  while (got < n) {
    ssize_t step = ::read(fd_, at + got, n - got);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) return std::unexpected(FileRefused::Unreadable);
    if (step == 0) break;
    got += static_cast<std::size_t>(step);
  }
  return got;
}

bool RegularFile::read_exact(void* to, std::size_t n) {
  auto got = read_some(to, n);
  // On false, the position has still moved past whatever was read.
  return got && *got == n;
}

Expected<std::string, FileRefused> read_regular_file(const std::string& path, std::size_t limit) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(file.error());
  // Refuses early on the claimed size; the loop below enforces the limit on the bytes that really
  // arrive.
  if (file->size() > limit) return std::unexpected(FileRefused::TooLarge);
  std::string bytes;
  // Grown as it arrives: the size given may be 0 or may have changed since.
  constexpr std::size_t chunk = 64 * 1024;
  for (;;) {
    std::size_t had = bytes.size();
    // Asks for one byte past the limit to tell a full file from a larger one. With limit 100000
    // the reads ask for 65536, then 34465; filling both makes 100001 bytes, TooLarge.
    std::size_t want = std::min(chunk, limit + 1 - had);
    bytes.resize(had + want);
    auto got = file->read_some(bytes.data() + had, want);
    if (!got) return std::unexpected(got.error());
    bytes.resize(had + *got);
    if (bytes.size() > limit) return std::unexpected(FileRefused::TooLarge);
    // read_some comes back short only at the end of the file, so no further read is needed.
    if (*got < want) return bytes;
  }
}

}  // namespace larkspool::core
