// The streaming host task's record of the bridge's shared state; every other task's record is cut
// from the state by its own type (PartsOf).
#pragma once

#include "client-vh/context/bridge_context.h"
#include "client-vh/runtime/streaming_host_task.h"

namespace larkspool::client_vh {

HostTaskParts host_task_parts(const BridgeContext& context);

}  // namespace larkspool::client_vh
