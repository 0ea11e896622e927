// The test programs' reader of the environment.
#include "testkit/process_options.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "core/files/paths.h"
#include "platform/options.h"

namespace larkspool::testkit {

void adopt_environment() {
  auto options = platform::platform_options_from([](const char* name) { return std::getenv(name); });
  core::set_data_places(*options.data);
  platform::set_platform_options(std::move(options));
}

}  // namespace larkspool::testkit
