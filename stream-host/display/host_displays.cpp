// The host's display system.
#include "stream-host/display/host_displays.h"

#include "stream-host/display/restore_roads.h"

namespace larkspool::stream_host {

// Opens the platform's display system with the clock and platform of the parts. The guardian
// callback holds its own copy of them, so it does not depend on the caller's reference.
std::unique_ptr<platform::DisplaySystem> open_host_displays(const DisplayParts& parts, bool watched) {
  platform::DisplaySystemOptions options;
  options.clock = parts.clock;
  options.platform = parts.platform;
  if (watched) options.guardian = [parts] { spawn_guardian(parts); };
  return platform::open_display_system(std::move(options));
}

}  // namespace larkspool::stream_host
