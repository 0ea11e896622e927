// The test programs' reader of the environment.
#include "testkit/process_options.h"

#include <cstdlib>

#include "core/files/paths.h"
#include "testkit/displays/emulated_displays.h"

namespace larkspool::testkit {

namespace {

// Turns the process's environment variables into platform options through one lookup function, and
// hands the data part of those options to the core library as its process-wide setting.
const char* variable(const char* name) { return std::getenv(name); }

}  // namespace

platform::PlatformOptions environment_platform_options() {
  return with_emulated_pc_from(platform::platform_options_from(variable), variable);
}

void adopt_environment() { core::set_data_places(*environment_platform_options().data); }

}  // namespace larkspool::testkit
