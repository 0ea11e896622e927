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

// The argument text split into an argument vector the way a POSIX shell splits words, without
// any expansion: blanks separate, single quotes keep everything, double quotes keep all but \" and
// \\, a backslash outside quotes keeps the next character. Nothing is ever run through a shell.
std::vector<std::string> split_arguments(std::string_view args);

// What the session keeps of a started application.
struct LaunchedApp {
  std::optional<platform::ProcessGroup> child;  // a program: the application itself
  pid_t pid = -1;                               // the program, or the opener for URLs and documents
  std::optional<std::uint32_t> exit_status;     // once the runtime saw it end; 0xFFFFFFFF when that check failed
  std::chrono::steady_clock::time_point started_at;
  std::uint32_t app_id = 0;
  bool held = false;                 // started as a program
  bool follows_app = false;          // the session ends with it
  bool closes_with_session = false;  // it ends with the session
};

// The system's reason a launch failed.
struct AppLaunchError {
  std::string system_text;
};

// "spawn failed: {}".
std::string app_launch_error_text(const AppLaunchError& error);
constexpr std::string_view app_launch_error_key = "host.apps.error.spawn";

// Starts the entry's target, a bare name looked up on `search_path` (the host's, PATH as the start
// read it); none when the target is empty.
core::Expected<std::optional<LaunchedApp>, AppLaunchError> launch_application(const AppEntry& entry,
                                                                              std::string_view search_path);

}  // namespace larkspool::stream_host
