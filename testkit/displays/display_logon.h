// The user logging on again, as far as the displays see it: the session's temporary modes go back
// to the registry's, then each run-once entry's command runs (the entry stays until the command
// clears it, as a desktop session leaves its autostart entries).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/options.h"

namespace larkspool::testkit {

// A run-once entry as the desktop session reads it: its name and the command its Exec line runs.
struct RunOnceEntry {
  std::string name;
  std::vector<std::string> argv;
};
// The run-once entries in the autostart folder of the config folder `places` name, by name.
std::vector<RunOnceEntry> run_once_entries(const platform::PlatformOptions& places);

struct LogonRun {
  std::string name;
  int exit_code = -1;
  std::string err;
};

// On the emulated system whose places `places` names, the run-once entries of their config folder;
// each command runs with `environment` (none: this process's), as the session's own start would.
std::vector<LogonRun> run_logon(const platform::PlatformOptions& places,
                                const std::optional<std::vector<std::string>>& environment = std::nullopt);

}  // namespace larkspool::testkit
