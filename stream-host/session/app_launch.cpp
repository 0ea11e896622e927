// Application launch on Linux: process groups and xdg-open.
#include "stream-host/session/app_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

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

std::vector<std::string> split_arguments(std::string_view args) { return split_app_arguments(args).words; }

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
      return std::unexpected(AppLaunchError{program_fault_text(*fault, target, search_path),
                                            launch_fault_reason(*fault, entry.title, target, search_path)});
    if (target.find('/') == std::string::npos && kind == AppTargetKind::Other) {
      target = resolve_app_target(target, search_path).value_or(target);
      kind = AppTargetKind::Program;
    }
  }

  LaunchedApp app;
  app.app_id = entry.id;
  app.title = entry.title;
  auto system_refused = [&](const core::Error& error) {
    return std::unexpected(AppLaunchError{
        error.detail, core::PageReason{"host.launch.why.system",
                                       {{"title", entry.title},
                                        {"path", target},
                                        {"whyKey", std::string(core::system_reason_key(error.system_error))}}}});
  };
  if (kind == AppTargetKind::Program) {
    auto arguments = split_app_arguments(entry.args);
    if (arguments.open_quote)
      return std::unexpected(AppLaunchError{
          fmt::format("sus argumentos dejan abiertas unas comillas ({})", *arguments.open_quote),
          core::PageReason{"host.launch.why.openQuote", {{"title", entry.title}, {"quote", {*arguments.open_quote}}}}});
    std::optional<fs::path> working_dir;
    fs::path wanted = entry.working_dir.empty() ? fs::path(target).parent_path() : fs::path(entry.working_dir);
    std::error_code ec;
    if (!wanted.empty() && fs::is_directory(wanted, ec)) working_dir = wanted;
    auto group = platform::spawn_process_group(target, arguments.words, working_dir, platform::ProgramOutput::TailKept);
    if (!group) return system_refused(group.error());
    app.pid = group->pid;
    app.child = std::move(*group);
    app.held = true;
  } else {
    // URLs and documents go to the desktop's opener; only the opener is recorded, never watched.
    auto opener = platform::open_with_desktop(target);
    if (!opener) return system_refused(opener.error());
    app.pid = *opener;
  }
  app.started_at = std::chrono::steady_clock::now();
  app.follows_app = entry.session_follows_app && app.held;
  app.closes_with_session = entry.close_with_session && app.held;
  return std::optional<LaunchedApp>(std::move(app));
}

std::vector<std::string> last_output_lines(std::string_view output, std::size_t count) {
  constexpr std::size_t line_limit = 200;
  std::vector<std::string> lines;
  // The tail may begin inside a character: its stray bytes go.
  std::size_t skip = 0;
  while (skip < output.size() && (static_cast<unsigned char>(output[skip]) & 0xC0) == 0x80) ++skip;
  std::string clean = core::utf8_lossy(output.substr(skip));
  std::size_t at = 0;
  while (at < clean.size()) {
    auto end = clean.find('\n', at);
    if (end == std::string::npos) end = clean.size();
    std::string line;
    for (char c : std::string_view(clean).substr(at, end - at)) {
      auto byte = static_cast<unsigned char>(c);
      // Carriage returns, escapes and the like move a terminal's cursor; here they are noise.
      if (c == '\t')
        line.push_back(' ');
      else if (byte >= 0x20 && byte != 0x7F)
        line.push_back(c);
    }
    auto kept = core::trim_unicode_space(line);
    if (!kept.empty()) lines.emplace_back(core::utf8_prefix(kept, line_limit));
    at = end + 1;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

std::optional<AppOutcome> app_outcome(const LaunchedApp& app, std::size_t count) {
  if (!app.child) return std::nullopt;
  auto status = platform::exit_status(*app.child);
  if (!status) return std::nullopt;
  auto tail = platform::output_tail(*app.child);
  std::string_view output = tail;
  // A full tail was cut somewhere: its first line is only the end of one.
  if (tail.size() >= platform::output_tail_limit) {
    auto newline = output.find('\n');
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
  }
  return AppOutcome{*status >= 0 ? static_cast<std::uint32_t>(*status) : 0xFFFFFFFFu, last_output_lines(output, count)};
}

}  // namespace larkspool::stream_host
