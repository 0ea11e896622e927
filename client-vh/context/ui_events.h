// The shell's interface event emitters: "status" (kept for pages that open later) and "pairing".
#pragma once

#include <string_view>

#include "client-vh/context/bridge_context.h"

namespace larkspool::client_vh {

// Stores the payload in the status field, then sends it; with no page open it is dropped. The
// status already kept is not sent again.
void publish_status(const UiEventSender& events, TextSlot& status, std::string_view text, bool online);
void publish_pairing_cleared(const UiEventSender& events);

// Stores the payload in `slot` (skipped when poisoned), then sends the event.
void publish_kept(const UiEventSender& events, TextSlot& slot, const char* name, std::string payload);
// As publish_kept, but the payload already kept is neither stored nor sent again (a poisoned slot
// still sends).
void publish_changed(const UiEventSender& events, TextSlot& slot, const char* name, std::string payload);

}  // namespace larkspool::client_vh
