// What the updater's task uses of the bridge's shared state, and nothing else.
#pragma once

#include <memory>

#include "client-vh/context/bridge_context.h"

namespace larkspool::client_vh {

// What the updater's task reads of the running bridge: whether an attachment runs, and the
// running host (whether a client streams).
struct UpdaterTaskParts : PartsOf<part::Signals, part::HostSlot> {
  using PartsOf::PartsOf;
};

}  // namespace larkspool::client_vh
