// The logon of the emulated PC.
#include "testkit/displays/display_logon.h"

#include <chrono>

#include "platform/desktop/autostart.h"
#include "platform/process/process.h"
#include "testkit/displays/emulated_displays.h"

namespace larkspool::testkit {

std::vector<LogonRun> run_logon(const platform::PlatformOptions& places,
                                const std::optional<std::vector<std::string>>& environment) {
  emulated_logon_revert_modes(places);
  std::vector<LogonRun> runs;
  for (const auto& entry : platform::list_run_once(places)) {
    // The desktop session runs an autostart entry as it is and never removes it: whatever it runs
    // must clear it itself.
    LogonRun run{entry.name};
    if (!entry.argv.empty()) {
      if (auto ran = platform::run_and_wait(entry.argv, std::chrono::seconds(60), environment)) {
        run.exit_code = ran->exit_code;
        run.err = ran->err;
      }
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace larkspool::testkit
