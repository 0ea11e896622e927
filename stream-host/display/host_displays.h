// The display system as the host's display jobs and roads back use it.
#pragma once

#include <memory>

#include "platform/display/display_system.h"
#include "stream-host/display/display_parts.h"

namespace larkspool::stream_host {

// The display system, keeping time by the clock in `parts`. A watched one starts the guardian when
// its backend makes a change that would outlive this process; the roads back (the guardian among
// them) open an unwatched one.
std::unique_ptr<platform::DisplaySystem> open_host_displays(const DisplayParts& parts, bool watched = false);

}  // namespace larkspool::stream_host
