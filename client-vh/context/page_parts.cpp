// The page's parts of the bridge's shared state.
#include "client-vh/context/page_parts.h"

namespace larkspool::client_vh {

// Copies the page's share of the bridge context into one PageParts value, so routes receive those
// parts and not the whole context. A part added to the PageParts list also needs its line here to
// be filled.
PageParts page_parts(const BridgeContext& context) {
  return PageParts{
      .events = context.events,
      .meta = context.meta,
      .status = context.status,
      .info = context.info,
      .devices = context.devices,
      .pairing_code = context.pairing_code,
      .haptic_commands = context.haptic_commands,
      .phone_notes = context.phone_notes,
      .link_store = context.link_store,
      .host_slot = context.host_slot,
      .settings = context.settings,
      .cells = context.cells,
      .blocking_pool = context.blocking_pool,
      .log = context.log,
      .places = context.places,
  };
}

}  // namespace larkspool::client_vh
