// The user's config folder and careful writes into it.
#include "platform/detail/config_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace larkspool::platform::detail {

namespace fs = std::filesystem;

core::Result<fs::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* entry = getpwuid(geteuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/')
    return core::fail(core::Errc::not_found, "no home folder for the config folder");
  return fs::path(home) / ".config";
}

core::Result<void> make_folders(const fs::path& folder) {
  fs::path partial;
  for (const fs::path& part : folder.lexically_normal()) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return core::fail_errno(core::Errc::io, "mkdir " + partial.string());
  }
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) return core::fail_errno(core::Errc::io, "stat " + folder.string());
  if (!S_ISDIR(info.st_mode)) return core::fail(core::Errc::io, folder.string() + " is not a folder");
  return {};
}

core::Result<fs::path> write_temp_beside(const fs::path& target, std::string_view content,
                                         mode_t mode) {
  std::string name = target.string() + ".XXXXXX.tmp";
  int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return core::fail_errno(core::Errc::io, "create " + name);
  auto give_up = [&](std::string what) {
    auto error = core::fail_errno(core::Errc::io, std::move(what));
    ::close(fd);
    ::unlink(name.c_str());
    return error;
  };
  if (::fchmod(fd, mode) != 0) return give_up("chmod " + name);
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up("write " + name);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up("fsync " + name);
  if (::close(fd) != 0) {
    auto error = core::fail_errno(core::Errc::io, "close " + name);
    ::unlink(name.c_str());
    return error;
  }
  return fs::path(name);
}

core::Result<void> replace_file(const fs::path& target, std::string_view content, mode_t mode) {
  auto temp = write_temp_beside(target, content, mode);
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    auto error = core::fail_errno(core::Errc::io, "rename to " + target.string());
    ::unlink(temp->c_str());
    return error;
  }
  return {};
}

}  // namespace larkspool::platform::detail
