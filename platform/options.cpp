// The layer's options, set by the start.
#include "platform/options.h"

#include <mutex>
#include <utility>

namespace larkspool::platform {

namespace {

std::mutex options_mutex;
PlatformOptions current;

}  // namespace

void set_platform_options(PlatformOptions options) {
  std::lock_guard lock(options_mutex);
  current = std::move(options);
}

PlatformOptions platform_options() {
  std::lock_guard lock(options_mutex);
  return current;
}

}  // namespace larkspool::platform
