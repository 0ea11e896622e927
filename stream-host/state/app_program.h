// What an application entry may name to start: a URL the desktop opens, or a program this PC
// has. A bare name is looked up on the search path and kept as the path found, so what was
// checked when it was saved is what a client's launch starts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/page_reason.h"

namespace larkspool::stream_host {

enum class ProgramFault {
  Relative,              // a path, but not from the root: it would depend on the folder the program runs in
  Missing,               // a path to nothing
  NotOnPath,             // a bare name no folder of the search path holds as a program
  NotExecutable,         // there, but a folder or a file the user may not run
  OthersMayWrite,        // a program another account of this PC may change: it would run as the user
  FolderOthersMayWrite,  // a folder on the way to the program where another account may replace it
  InterpreterMissing,    // a script whose first line (#!) names an interpreter this PC does not have
};

// "scheme://..." with something after the "://": a target the desktop opens rather than a program.
bool is_url(std::string_view target);

// The target to store: empty stays empty, a URL ("scheme://...") stays as typed, an absolute
// path must be an executable regular file, a bare name becomes the first executable of that name
// in `search_path` (folders separated by ':'; empty ones are skipped rather than meaning here).
std::expected<std::string, ProgramFault> resolve_app_target(std::string_view target, std::string_view search_path);

// Why a stored target cannot start now, checked before a client is told its launch went ahead:
// what a save would refuse, except that an existing file that is no program (a document, kept by
// an older list) is left to the desktop's opener.
std::optional<ProgramFault> launch_target_fault(std::string_view target, std::string_view search_path);

// The interpreter a script's first line names when this PC does not have it ("/usr/bin/python9";
// for "#!/usr/bin/env NAME", NAME when no folder of `search_path` holds it); none when the file is
// no script or its interpreter is there.
std::optional<std::string> missing_interpreter(const std::string& path, std::string_view search_path);

// The same for a target as an application names it (a full path, or a name on `search_path`).
std::optional<std::string> missing_interpreter_of_target(std::string_view target, std::string_view search_path);

// The argument text split into an argument vector the way a POSIX shell splits words, without
// any expansion: blanks separate, single quotes keep everything, double quotes keep all but \" and
// \\, a backslash outside quotes keeps the next character. Nothing is ever run through a shell. A
// quote never closed is named (a shell would refuse the text): the words are then not what was meant.
struct SplitArguments {
  std::vector<std::string> words;
  std::optional<char> open_quote;  // '\'' or '"'
};
SplitArguments split_app_arguments(std::string_view args);

// The first folder on the way to `path` (links followed) where another account may replace what
// comes next: one it owns, or one others or a group not the user's own may write, except a sticky
// folder (as /tmp) whose entry there is the user's or the system's, which only its owner may
// rename or remove. None when there is none, or when the way cannot be walked.
std::optional<std::string> folder_others_may_change(const std::string& path);

// The path a target's fault names for the page: a script's missing interpreter, or the folder
// other accounts may change; none for any other fault, or none.
std::optional<std::string> program_fault_detail(std::string_view target, std::string_view search_path);

// "host.apps.error.<name>", the page's text key.
std::string_view program_fault_key(ProgramFault fault);
// What the page says of a launch that cannot start for that fault: "host.launch.why.<name>" naming
// the application's title and the program's path (a script's missing interpreter by its own).
core::PageReason launch_fault_reason(ProgramFault fault, std::string_view title, std::string_view target,
                                     std::string_view search_path = {});
// In English, for a client's status message: "its program is not on this PC's PATH", say.
std::string_view program_fault_english(ProgramFault fault);
// The same for the log: "«firefox» no es ningún programa del PATH", say; a script's missing
// interpreter is named by its path.
std::string program_fault_text(ProgramFault fault, std::string_view target, std::string_view search_path = {});

}  // namespace larkspool::stream_host
