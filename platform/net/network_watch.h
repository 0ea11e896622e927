// Tells when the machine's network changes (the IP helper's change notifications on Windows): a
// netlink route socket that turns readable when an IPv4 address or route, or a link, comes or goes.
// Nothing is polled: at rest it costs no wake-up.
#pragma once

#include "core/files/unique_fd.h"
#include "core/result.h"

namespace larkspool::platform {

// A non-blocking socket for the caller to wait on; fails when the system refuses one.
core::Result<core::UniqueFd> open_network_watch();

// Reads every message waiting on the watch; true when any told of a change, or when some were lost
// (the caller then looks at the whole network again). Never blocks.
bool drain_network_watch(int watch);

}  // namespace larkspool::platform
