// The test programs' reader of the environment.
#include "testkit/process_options.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "core/files/paths.h"
#include "platform/options.h"
#include "testkit/displays/emulated_displays.h"

namespace larkspool::testkit {

void adopt_environment() {
  auto lookup = [](const char* name) -> const char* { return std::getenv(name); };
  // The emulated PC is handed in where the test's variables name one: the program itself never
  // reads them.
  auto options = with_emulated_pc_from(platform::platform_options_from(lookup), lookup);
  core::set_data_places(*options.data);
  platform::set_platform_options(std::move(options));
}

}  // namespace larkspool::testkit
