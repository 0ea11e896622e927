// The streaming host task's record of the bridge's shared state.
#include "client-vh/runtime/bridge_parts.h"

namespace larkspool::client_vh {

HostTaskParts host_task_parts(const BridgeContext& context) {
  return HostTaskParts{
      .events = context.events,
      .host_slot = context.host_slot,
      .settings = context.settings,
      .blocking_pool = context.blocking_pool,
      .signals = context.signals,
      .knock = context.knock,
      .link_store = context.link_store,
      .cells = context.cells,
      .log = context.log,
      .places = context.places,
  };
}

}  // namespace larkspool::client_vh
