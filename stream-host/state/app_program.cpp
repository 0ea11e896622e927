// Application targets checked against the file system as they are saved.
#include "stream-host/state/app_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace larkspool::stream_host {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_url(std::string_view target) {
  auto sep = target.find("://");
  return sep != std::string_view::npos && sep > 0 && sep + 3 < target.size() &&
         std::all_of(target.begin(), target.begin() + sep, is_scheme_char);
}

enum class FileState { Missing, Runnable, NotRunnable };

FileState state_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return FileState::Missing;
  if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) return FileState::NotRunnable;
  return FileState::Runnable;
}

}  // namespace

std::expected<std::string, ProgramFault> resolve_app_target(std::string_view target, std::string_view search_path) {
  target = core::trim_unicode_space(target);
  if (target.empty() || is_url(target)) return std::string(target);
  if (target.find('/') != std::string_view::npos) {
    if (target.front() != '/') return std::unexpected(ProgramFault::Relative);
    switch (state_of(std::string(target))) {
      case FileState::Missing: return std::unexpected(ProgramFault::Missing);
      case FileState::NotRunnable: return std::unexpected(ProgramFault::NotExecutable);
      case FileState::Runnable: return std::string(target);
    }
  }
  while (true) {
    auto colon = search_path.find(':');
    auto folder = search_path.substr(0, colon);
    // Only folders from the root: a relative one would depend on where the program was started.
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += target;
      if (state_of(candidate) == FileState::Runnable) return candidate;
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return std::unexpected(ProgramFault::NotOnPath);
}

std::optional<ProgramFault> launch_target_fault(std::string_view target, std::string_view search_path) {
  auto resolved = resolve_app_target(target, search_path);
  if (resolved || resolved.error() != ProgramFault::NotExecutable) {
    if (resolved) return std::nullopt;
    return resolved.error();
  }
  struct stat info {};
  std::string path(core::trim_unicode_space(target));
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return std::nullopt;
  return ProgramFault::NotExecutable;
}

std::string_view program_fault_key(ProgramFault fault) {
  switch (fault) {
    case ProgramFault::Relative: return "host.apps.error.relative";
    case ProgramFault::Missing: return "host.apps.error.missing";
    case ProgramFault::NotOnPath: return "host.apps.error.notOnPath";
    case ProgramFault::NotExecutable: return "host.apps.error.notExecutable";
  }
  return "host.apps.error.missing";
}

std::string_view program_fault_english(ProgramFault fault) {
  switch (fault) {
    case ProgramFault::Relative: return "its program is not a full path";
    case ProgramFault::Missing: return "its program does not exist";
    case ProgramFault::NotOnPath: return "its program is not on this PC's PATH";
    case ProgramFault::NotExecutable: return "its program is not executable";
  }
  return "its program does not exist";
}

std::string program_fault_text(ProgramFault fault, std::string_view target) {
  std::string_view why;
  switch (fault) {
    case ProgramFault::Relative: why = "no es una ruta completa (empieza por /)"; break;
    case ProgramFault::Missing: why = "no existe"; break;
    case ProgramFault::NotOnPath: why = "no es ningún programa del PATH"; break;
    case ProgramFault::NotExecutable: why = "no es un programa que se pueda ejecutar"; break;
  }
  return fmt::format("«{}» {}", core::utf8_prefix(core::trim_unicode_space(target), 80), why);
}

}  // namespace larkspool::stream_host
