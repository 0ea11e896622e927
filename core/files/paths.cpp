// The data folder and the executable's path.
#include "core/files/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.h"
#include "core/text/utf8.h"

namespace larkspool::core {
namespace fs = std::filesystem;

namespace {

std::mutex places_mutex;
DataPlaces places;

std::optional<fs::path> home_folder(const DataPlaces& given) {
  if (!given.home.empty()) return fs::path(given.home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

std::optional<fs::path> data_root(const DataPlaces& given) {
  // An empty, relative or non-UTF-8 LOCALAPPDATA would name a folder relative to wherever we run.
  if (const auto& local = given.local_app_data; !local.empty() && is_valid_utf8(local) && fs::path(local).is_absolute())
    return fs::path(local);
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (const auto& xdg = given.xdg_data_home; !xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  if (auto home = home_folder(given); home && home->is_absolute()) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace

void set_data_places(DataPlaces given) {
  std::lock_guard lock(places_mutex);
  places = std::move(given);
}

DataPlaces data_places() {
  std::lock_guard lock(places_mutex);
  return places;
}

namespace {

// The folder at `folder` made the user's alone: none when it is, else why it cannot be used.
std::optional<std::string> claim_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::errno_text({}, errno);
  struct stat info {};
  std::optional<std::string> refusal;
  if (::fstat(fd, &info) != 0) {
    refusal = core::errno_text({}, errno);
  } else if (info.st_uid != ::geteuid()) {
    // Another account could read or swap what is kept there; narrowing it is not ours to do.
    refusal = "es de otra cuenta del equipo (uid " + std::to_string(info.st_uid) + ")";
  } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0 && errno != EROFS) {
    // A read-only file system takes no write either: the folder is still read, and the start says
    // that nothing can be saved.
    refusal = std::string("no se pudo dejar solo para esta cuenta (") + core::errno_text({}, errno) + ")";
  }
  ::close(fd);
  return refusal;
}

enum class FolderUse { Ours, Refused, Absent };

struct FolderFound {
  FolderUse use = FolderUse::Absent;
  fs::path folder;
  std::string refusal;
};

FolderFound find_data_folder(const DataPlaces& given) {
  auto root = data_root(given);
  if (!root) return {};
  fs::path folder = *root / "Larkspool";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(*root, ec);
    if (ec) return {FolderUse::Absent, folder, {}};
    // The folder holds the user's log and host files: keep it to the user.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {FolderUse::Absent, folder, {}};
    if (!fs::is_directory(folder, ec)) return {FolderUse::Absent, folder, {}};
  }
  // An existing folder may have been made by anyone with any mode: it is checked at every use.
  if (auto refusal = claim_folder(folder)) return {FolderUse::Refused, folder, std::move(*refusal)};
  return {FolderUse::Ours, folder, {}};
}

}  // namespace

std::optional<fs::path> data_folder(const DataPlaces& given) {
  auto found = find_data_folder(given);
  if (found.use != FolderUse::Ours) return std::nullopt;
  return found.folder;
}

std::optional<std::pair<fs::path, std::string>> data_folder_refusal(const DataPlaces& given) {
  auto found = find_data_folder(given);
  if (found.use != FolderUse::Refused) return std::nullopt;
  return std::pair{found.folder, found.refusal};
}

fs::path data_folder_or_place(const DataPlaces& given) {
  auto found = find_data_folder(given);
  if (found.use == FolderUse::Ours) return found.folder;
  if (found.use == FolderUse::Absent && !found.folder.empty()) return found.folder;
  // A folder that is not ours is never written into.
  return unusable_data_folder();
}

// Nothing can be made under a device file, whoever runs the program.
fs::path unusable_data_folder() { return fs::path("/dev/null") / "Larkspool"; }

std::optional<fs::path> runtime_folder(const DataPlaces& given) {
  if (given.runtime.empty() || !fs::path(given.runtime).is_absolute()) return std::nullopt;
  struct stat info {};
  if (::stat(given.runtime.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0)
    return std::nullopt;
  return fs::path(given.runtime);
}

std::optional<std::string> unwritable_reason(const fs::path& folder) {
  // A name of this process alone: two copies starting at once never see each other's probe.
  auto probe = folder / (".escritura-" + std::to_string(::getpid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::errno_text({}, errno);
  // A full disk may take the name and refuse the bytes. No flush: the start must not wait on a busy
  // disk, and the file systems here refuse a block they cannot reserve at once.
  char block[4096] = {};
  std::optional<std::string> reason;
  errno = 0;
  if (::write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block))
    reason = errno == 0 ? std::string("escritura incompleta") : core::errno_text({}, errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return reason;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace larkspool::core
