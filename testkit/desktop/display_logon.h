// The user logging on again, as far as the displays see it: the session's temporary modes go back
// to the registry's, then each run-once entry's command runs (the entry stays until the command
// clears it, as a desktop session leaves its autostart entries).
#pragma once

#include <string>
#include <vector>

namespace larkspool::testkit {

struct LogonRun {
  std::string name;
  int exit_code = -1;
  std::string err;
};

std::vector<LogonRun> run_logon();

}  // namespace larkspool::testkit
