// Write, fsync, rename: the only way the host replaces a file it must not lose.
#include "stream-host/detail/durable_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace larkspool::stream_host::detail {

namespace fs = std::filesystem;

namespace {
// errno is read before anything else can change it.
std::unexpected<core::Error> io_failure(const char* what, const fs::path& file) {
  int err = errno;
  return core::fail(core::Errc::io, fmt::format("{} {}: {}", what, file.string(), std::strerror(err)));
}
}  // namespace

core::Result<void> write_file_synced(const fs::path& file, std::string_view bytes, mode_t mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return io_failure("open", file);
  // Reads errno through io_failure first, because close and unlink can overwrite it. It then
  // removes the partial file, so a failed write leaves nothing behind.
  auto failed = [&](const char* what) {
    auto error = io_failure(what, file);
    ::close(fd);
    ::unlink(file.c_str());
    return error;
  };
  // write may take fewer bytes than asked. With 10 bytes and a first call that takes 6, done
  // becomes 6 and the next call sends the last 4. Empty bytes skip the loop and leave an empty,
  // synced file.
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failed("fsync");
  // The failed helper is not used here, since it would close fd a second time and another thread
  // may already hold that number.
  if (::close(fd) != 0) {
    auto error = io_failure("close", file);
    ::unlink(file.c_str());
    return error;
  }
  return {};
}

core::Result<void> rename_over(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return io_failure("rename", from);
  return {};
}

void sync_folder(const fs::path& folder) {
  // parent_path of a bare file name is empty, which here means the current folder.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

core::Result<void> replace_file(const fs::path& path, const fs::path& tmp, std::string_view bytes, mode_t mode) {
  // The new bytes reach the disk before the rename gives them the final name. On failure
  // write_file_synced has already removed tmp.
  if (auto written = write_file_synced(tmp, bytes, mode); !written) return written;
  if (auto renamed = rename_over(tmp, path); !renamed) {
    ::unlink(tmp.c_str());
    return renamed;
  }
  // The new file is already in place by now, so a failed folder sync is not reported.
  sync_folder(path.parent_path());
  return {};
}

}  // namespace larkspool::stream_host::detail
