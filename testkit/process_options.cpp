// The test programs' reader of the environment.
#include "testkit/process_options.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "core/files/paths.h"
#include "platform/options.h"

namespace larkspool::testkit {

namespace {

std::string text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

void adopt_environment() {
  core::set_data_places({text("LOCALAPPDATA"), text("XDG_DATA_HOME"), text("HOME"), text("XDG_RUNTIME_DIR")});
  platform::set_platform_options(platform::platform_options_from([](const char* name) { return std::getenv(name); }));
}

}  // namespace larkspool::testkit
