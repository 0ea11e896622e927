// The shell's interface event emitters: "status" (kept for pages that open later) and "pairing".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client-vh/context/bridge_context.h"

namespace larkspool::client_vh {

// A status line: the program's words, which the log and other readers keep, and beside them the
// page's text key with the parts its words name, so the page says it in its own language.
struct StatusLine {
  std::string text;
  std::string_view key;  // empty: the page has no words of its own for it and shows the text
  std::vector<std::pair<std::string_view, std::string>> values;
};

// Stores the payload in the status field, then sends it; with no page open it is dropped. The
// status already kept is not sent again.
void publish_status(const UiEventSender& events, TextSlot& status, const StatusLine& line, bool online);
void publish_status(const UiEventSender& events, TextSlot& status, std::string_view text, bool online);
void publish_pairing_cleared(const UiEventSender& events);

// Stores the payload in `slot` (skipped when poisoned), then sends the event.
void publish_kept(const UiEventSender& events, TextSlot& slot, const char* name, std::string payload);
// As publish_kept, but the payload already kept is neither stored nor sent again (a poisoned slot
// still sends).
void publish_changed(const UiEventSender& events, TextSlot& slot, const char* name, std::string payload);

}  // namespace larkspool::client_vh
