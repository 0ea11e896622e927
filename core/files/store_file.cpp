// Store files are read with plain system calls: a stream library would throw on a folder and hang
// on a FIFO, and both must end as a logged line, not as a stopped program.
#include "core/files/store_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/clocks/unix_clock.h"
#include "core/files/unique_fd.h"
#include "core/result.h"
#include "core/text/page_reason.h"

namespace larkspool::core {

namespace fs = std::filesystem;

namespace {

StoreFile unreadable(std::string reason, std::string_view key) {
  return StoreFile{StoreFile::State::Unreadable, {}, std::move(reason), StoreFault::Other, 0, std::string(key)};
}

StoreFile unreadable(int error) { return unreadable(core::errno_text({}, error), system_reason_key(error)); }

StoreFile too_large(std::size_t limit) {
  return StoreFile{StoreFile::State::Damaged,
                   {},
                   fmt::format("ocupa más de {} bytes; no puede ser suyo", limit),
                   StoreFault::TooLarge,
                   limit};
}

// Never replaces an existing file: that would lose what was set aside before.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: look first; the window is ours alone in practice.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) {
    errno = EEXIST;
    return -1;
  }
  return std::rename(from.c_str(), to.c_str());
}

}  // namespace

StoreFile read_store_file(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever. O_NOFOLLOW: a
  // link in place of a store was never written by us, and what it points at is not ours to read.
  UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW)};
  if (file.get() < 0) {
    // ENOTDIR: a file stands where a folder on the way should be, so nothing can be here.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    if (errno == ELOOP) return unreadable("es un enlace simbólico, y no se sigue", link_reason_key);
    return unreadable(errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return unreadable(errno);
  if (S_ISDIR(info.st_mode)) return unreadable(EISDIR);
  if (!S_ISREG(info.st_mode)) return unreadable("no es un fichero normal", not_regular_reason_key);
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) return too_large(limit);

  StoreFile read{StoreFile::State::Present, {}, {}};
  read.bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == read.bytes.size()) {
      // The file grew while it was read.
      if (got > limit) return too_large(limit);
      read.bytes.resize(std::min(limit + 1, got * 2 + 1));
    }
    ssize_t n = ::read(file.get(), read.bytes.data() + got, read.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return too_large(limit);
  read.bytes.resize(got);
  return read;
}

std::optional<std::string> read_store_text(const fs::path& path) {
  auto file = read_store_file(path);
  if (file.state != StoreFile::State::Present) return std::nullopt;
  return std::move(file.bytes);
}

std::optional<UnreadableReason> unreadable_reason(const fs::path& path) {
  auto file = read_store_file(path);
  if (file.state == StoreFile::State::Unreadable)
    return UnreadableReason{std::move(file.reason), std::move(file.reason_key)};
  return std::nullopt;
}

Result<fs::path> set_aside_damaged(const fs::path& path) {
  const std::string base = fmt::format("{}.damaged-{}", path.filename().string(), unix_now());
  for (int attempt = 1; attempt <= 100; ++attempt) {
    fs::path aside = path.parent_path() / (attempt == 1 ? base : fmt::format("{}-{}", base, attempt));
    if (rename_no_replace(path, aside) == 0) return aside;
    if (errno != EEXIST && errno != ENOTEMPTY) return fail(Errc::io, core::errno_text({}, errno));
  }
  return fail(Errc::exists, "cien nombres para apartarlo ya están ocupados");
}

void log_unreadable_store(std::string_view who, const fs::path& path, std::string_view reason, std::string_view then,
                          const Log& log) {
  log.line(fmt::format("{}: no se puede leer {} ({}); {}", who, path.string(), reason, then));
}

bool set_aside_and_log(std::string_view who, const fs::path& path, std::string_view reason, std::string_view then,
                       const Log& log, fs::path* moved_to) {
  auto aside = set_aside_damaged(path);
  if (!aside) {
    log.line(
        fmt::format("{}: {} está dañado ({}) y no se pudo apartar ({}); se deja como está y no se escribe "
                    "encima",
                    who, path.string(), reason, aside.error().detail));
    return false;
  }
  log.line(fmt::format("{}: {} está dañado ({}); queda apartado como {}; {}", who, path.string(), reason,
                       aside->filename().string(), then));
  if (moved_to != nullptr) *moved_to = *aside;
  return true;
}

}  // namespace larkspool::core
