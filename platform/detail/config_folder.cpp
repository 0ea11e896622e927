// The user's config folder and careful writes into it.
#include "platform/detail/config_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/files/durable_file.h"

namespace larkspool::platform::detail {

namespace fs = std::filesystem;

// Works out the config folder from the options, creates folders and replaces files by way of a
// temporary neighbour. Resolving only builds a path and touches nothing on disk. Both writers hand
// the work to core and turn its failures into this layer's wording through config_write_error, so
// a failed step reads the same from either.
core::Result<fs::path> config_home(const PlatformOptions& options) {
  // A relative value is passed over, not refused: "conf" falls through to the home folder.
  if (options.config_home.starts_with('/')) return fs::path(options.config_home);
  const char* home = options.home.c_str();
  if (home[0] != '/') {
    const passwd* entry = getpwuid(geteuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/')
    return core::fail(core::Errc::not_found, "no home folder for the config folder");
  return fs::path(home) / ".config";
}

core::Result<void> make_folders(const fs::path& folder) {
  fs::path partial;
  // For "/a/b" partial grows through "/", "/a" and "/a/b", so each parent exists before its child.
  for (const fs::path& part : folder.lexically_normal()) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return core::fail_errno(core::Errc::io, "mkdir " + partial.string());
  }
  // EEXIST also comes back for a plain file, so only this check tells a folder from a file of that
  // name.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return core::fail_errno(core::Errc::io, "stat " + folder.string());
  if (!S_ISDIR(info.st_mode)) return core::fail(core::Errc::io, folder.string() + " is not a folder");
  return {};
}

namespace {

// The platform's own wording of a failed careful write: "create", "rename to" the target.
core::Error config_write_error(const core::FileFailure& failure, const fs::path& target) {
  // fail_errno is passed no error number, so the one saved with the failure goes back into errno
  // first.
  errno = failure.error;
  if (failure.step == core::FileStep::Create)
    return core::fail_errno(core::Errc::io, "create " + failure.file.string()).error();
  if (failure.step == core::FileStep::Rename)
    return core::fail_errno(core::Errc::io, "rename to " + target.string()).error();
  return core::describe_file_failure(failure);
}

}  // namespace

core::Result<fs::path> write_temp_beside(const fs::path& target, std::string_view content, mode_t mode) {
  auto temp = core::write_temp_beside(target, content, mode);
  if (!temp) return std::unexpected(config_write_error(temp.error(), target));
  return std::move(*temp);
}

core::Result<void> replace_file(const fs::path& target, std::string_view content, mode_t mode) {
  auto temp = core::write_temp_beside(target, content, mode);
  if (!temp) return std::unexpected(config_write_error(temp.error(), target));
  // Until the rename succeeds the target is untouched; a failed one removes the temporary file, so
  // none piles up beside it.
  if (auto renamed = core::rename_over(*temp, target); !renamed) {
    ::unlink(temp->c_str());
    return std::unexpected(config_write_error(renamed.error(), target));
  }
  core::sync_folder(target.parent_path());
  return {};
}

}  // namespace larkspool::platform::detail
