// Starting the application a client launched: a program in its own process group (ended with
// the group when its entry asks for it), or a URL or document handed to the desktop's opener.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/text/page_reason.h"
#include "platform/process/process.h"
#include "stream-host/state/app_store.h"

namespace larkspool::stream_host {

enum class AppTargetKind { None, Url, Program, Other };

// From the trimmed target: empty is None; "scheme://rest" is a Url; a file name ending in exe,
// com, bat or cmd, or a path to an executable file, is a Program; anything else is Other.
AppTargetKind app_target_kind(std::string_view target);

enum class LaunchTargetKind { Empty = 0, Program = 1, ShellOpen = 2 };

// A URL or a document opens through the shell; exe, com, bat and cmd files start as programs.
LaunchTargetKind classify_launch_target(std::string_view target);

// The words of split_app_arguments (state/app_program.h): the argument vector a program starts with.
std::vector<std::string> split_arguments(std::string_view args);

// What the session keeps of a started application.
struct LaunchedApp {
  std::optional<platform::ProcessGroup> child;  // a program: the application itself
  pid_t pid = -1;                               // the program, or the opener for URLs and documents
  std::optional<std::uint32_t> exit_status;     // once the runtime saw it end; 0xFFFFFFFF when that check failed
  std::chrono::steady_clock::time_point started_at;
  std::uint32_t app_id = 0;
  std::string title;
  bool held = false;                 // started as a program
  bool follows_app = false;          // the session ends with it
  bool closes_with_session = false;  // it ends with the session
};

// Why a launch failed: the log's words and the page's reason.
struct AppLaunchError {
  std::string system_text;
  core::PageReason why;
};

// "spawn failed: {}".
std::string app_launch_error_text(const AppLaunchError& error);
constexpr std::string_view app_launch_error_key = "host.apps.error.spawn";

// Starts the entry's target, a bare name looked up on `search_path` (the host's, PATH as the start
// read it); none when the target is empty. A program's last output is kept (platform output_tail).
// Arguments that leave a quote open start nothing: they are not what the user meant.
core::Expected<std::optional<LaunchedApp>, AppLaunchError> launch_application(const AppEntry& entry,
                                                                              std::string_view search_path);

// How an application ended, as the session says it: its exit status and the last lines it wrote
// (at most `count`, each cut to a line's worth, never empty ones, control characters and broken
// UTF-8 taken out), oldest first. None while it runs or when it is no program the session holds.
struct AppOutcome {
  std::uint32_t exit_status = 0;  // 0xFFFFFFFF when it could not be had
  std::vector<std::string> last_lines;
};
constexpr std::size_t app_outcome_lines = 5;
std::optional<AppOutcome> app_outcome(const LaunchedApp& app, std::size_t count = app_outcome_lines);

// The last `count` lines of a program's output as app_outcome gives them.
std::vector<std::string> last_output_lines(std::string_view output, std::size_t count);

}  // namespace larkspool::stream_host
