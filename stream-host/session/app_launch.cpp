// Application launch on Linux: process groups and xdg-open.
#include "stream-host/session/app_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "stream-host/state/app_program.h"

namespace larkspool::stream_host {

namespace {

namespace fs = std::filesystem;

// Linux programs carry no extension: a path to a regular file the user may run is a program too.
bool is_executable_file(const std::string& path) {
  struct stat info {};
  return path.find('/') != std::string::npos && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

AppTargetKind app_target_kind(std::string_view target) {
  target = core::trim_unicode_space(target);
  if (target.empty()) return AppTargetKind::None;
  if (is_url(target)) return AppTargetKind::Url;
  if (classify_launch_target(target) == LaunchTargetKind::Program) return AppTargetKind::Program;
  if (is_executable_file(std::string(target))) return AppTargetKind::Program;
  return AppTargetKind::Other;
}

LaunchTargetKind classify_launch_target(std::string_view target) {
  target = core::trim_unicode_space(target);
  if (target.empty()) return LaunchTargetKind::Empty;
  if (is_url(target)) return LaunchTargetKind::ShellOpen;
  // The final file name component; both separators count, as on the PC the target came from.
  auto slash = target.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (name.empty() || name == "..") return LaunchTargetKind::ShellOpen;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return LaunchTargetKind::ShellOpen;
  auto extension = name.substr(dot + 1);
  for (std::string_view program : {"exe", "com", "bat", "cmd"}) {
    if (core::equal_ignoring_ascii_case(extension, program)) return LaunchTargetKind::Program;
  }
  return LaunchTargetKind::ShellOpen;
}

std::vector<std::string> split_arguments(std::string_view args) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  enum class Quote { None, Single, Double } quote = Quote::None;
  for (std::size_t i = 0; i < args.size(); ++i) {
    char c = args[i];
    switch (quote) {
      case Quote::Single:
        if (c == '\'') {
          quote = Quote::None;
        } else {
          word += c;
        }
        break;
      case Quote::Double:
        if (c == '"') {
          quote = Quote::None;
        } else if (c == '\\' && i + 1 < args.size() && (args[i + 1] == '"' || args[i + 1] == '\\')) {
          word += args[++i];
        } else {
          word += c;
        }
        break;
      case Quote::None:
        if (is_blank(c)) {
          if (in_word) words.push_back(std::move(word));
          word.clear();
          in_word = false;
        } else if (c == '\'') {
          quote = Quote::Single;
          in_word = true;
        } else if (c == '"') {
          quote = Quote::Double;
          in_word = true;
        } else if (c == '\\' && i + 1 < args.size()) {
          word += args[++i];
          in_word = true;
        } else {
          word += c;
          in_word = true;
        }
        break;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string app_launch_error_text(const AppLaunchError& error) { return "spawn failed: " + error.system_text; }

core::Expected<std::optional<LaunchedApp>, AppLaunchError> launch_application(const AppEntry& entry,
                                                                              std::string_view search_path) {
  std::string target(core::trim_unicode_space(entry.target));
  auto kind = app_target_kind(target);
  if (kind == AppTargetKind::None) return std::optional<LaunchedApp>{};

  // A target that names nothing this PC has fails here, never as an opener that starts and finds
  // nothing: a bare name is the program of that name on the search path, as a save stores it.
  if (kind != AppTargetKind::Url) {
    if (auto fault = launch_target_fault(target, search_path))
      return std::unexpected(AppLaunchError{program_fault_text(*fault, target, search_path)});
    if (target.find('/') == std::string::npos && kind == AppTargetKind::Other) {
      target = resolve_app_target(target, search_path).value_or(target);
      kind = AppTargetKind::Program;
    }
  }

  LaunchedApp app;
  app.app_id = entry.id;
  if (kind == AppTargetKind::Program) {
    std::optional<fs::path> working_dir;
    fs::path wanted = entry.working_dir.empty() ? fs::path(target).parent_path() : fs::path(entry.working_dir);
    std::error_code ec;
    if (!wanted.empty() && fs::is_directory(wanted, ec)) working_dir = wanted;
    auto group = platform::spawn_process_group(target, split_arguments(entry.args), working_dir);
    if (!group) return std::unexpected(AppLaunchError{group.error().detail});
    app.pid = group->pid;
    app.child = std::move(*group);
    app.held = true;
  } else {
    // URLs and documents go to the desktop's opener; only the opener is recorded, never watched.
    auto opener = platform::open_with_desktop(target);
    if (!opener) return std::unexpected(AppLaunchError{opener.error().detail});
    app.pid = *opener;
  }
  app.started_at = std::chrono::steady_clock::now();
  app.follows_app = entry.session_follows_app && app.held;
  app.closes_with_session = entry.close_with_session && app.held;
  return std::optional<LaunchedApp>(std::move(app));
}

}  // namespace larkspool::stream_host
