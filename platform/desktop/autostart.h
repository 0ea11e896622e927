// Starting the program at logon (in place of the registry's Run and RunOnce values).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/options.h"

namespace larkspool::platform {

// Each entry is in the config folder of the options given: the program's start hands those it read,
// a test its own folder.

// $XDG_CONFIG_HOME/autostart/larkspool.desktop.
core::Result<std::filesystem::path> autostart_entry_path(const PlatformOptions& options);

// On: an autostart entry that runs this executable (from /proc/self/exe), with --tray only when
// `in_tray` ("Start in the tray"); off: no entry (absent is fine). Any thread.
core::Result<void> set_autostart(const PlatformOptions& options, bool on, bool in_tray);

// $XDG_CONFIG_HOME/autostart/larkspool-runonce-<name>.desktop; name is letters, digits, '-' and '_'.
core::Result<std::filesystem::path> run_once_entry_path(const PlatformOptions& options, std::string_view name);

// An entry that runs argv (argv[0] found on PATH unless absolute) at the next logon. The entry does
// not remove itself: the command it runs calls clear_run_once(name) first thing, so that outside
// input never passes through a shell.
core::Result<void> set_run_once(const PlatformOptions& options, std::string_view name,
                                const std::vector<std::string>& argv);
// Removes the run-once entry; absent is fine.
core::Result<void> clear_run_once(const PlatformOptions& options, std::string_view name);

// The Exec value (before the file's own escaping) that runs argv: each argument quoted when it
// holds a reserved character, '%' doubled.
std::string desktop_exec_line(const std::vector<std::string>& argv);

}  // namespace larkspool::platform
