// Status and pairing events.
#include "client-vh/context/ui_events.h"

#include "core/text/json_writer.h"

namespace larkspool::client_vh {

void publish_kept(const UiEventSender& events, TextSlot& slot, const char* name, std::string payload) {
  slot.set(payload);
  events.send(UiEvent{name, std::move(payload)});
}

// The same text again (a retry against a server that stays away) tells an open page nothing, and
// would wake a hidden one for it.
void publish_changed(const UiEventSender& events, TextSlot& slot, const char* name, std::string payload) {
  auto same = slot.with([&](std::optional<std::string>& kept) { return kept == payload; });
  if (same && *same) return;
  publish_kept(events, slot, name, std::move(payload));
}

void publish_status(const UiEventSender& events, TextSlot& status, std::string_view text, bool online) {
  std::string payload = "{\"text\":" + core::json_escape_into(text) + ",\"online\":" + (online ? "true" : "false") +
                        "}";
  publish_changed(events, status, "status", std::move(payload));
}

void publish_pairing_cleared(const UiEventSender& events) { events.send(UiEvent{"pairing", "{\"needed\":false}"}); }

}  // namespace larkspool::client_vh
