// What the updater's task uses of the bridge's shared state, and nothing else.
#pragma once

#include <memory>

#include "client-vh/context/bridge_context.h"

namespace larkspool::client_vh {

// What the updater's task reads of the running bridge: whether an attachment runs, and the
// running host (whether a client streams). Both handed in.
struct UpdaterTaskParts {
  std::shared_ptr<BridgeSignals> signals;
  std::shared_ptr<HostSlot> host_slot;
};

// The updater's parts of the bridge's shared state.
inline UpdaterTaskParts updater_task_parts(const BridgeContext& context) {
  return UpdaterTaskParts{.signals = context.signals, .host_slot = context.host_slot};
}

}  // namespace larkspool::client_vh
