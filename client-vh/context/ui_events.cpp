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

void publish_status(const UiEventSender& events, TextSlot& status, const StatusLine& line, bool online) {
  core::JsonObject payload;
  payload.text("text", line.text).flag("online", online);
  if (!line.key.empty()) {
    core::JsonObject values;
    for (const auto& [name, value] : line.values) values.text(name, value);
    payload.text("key", line.key).raw("values", values.done());
  }
  publish_changed(events, status, "status", payload.done());
}

void publish_status(const UiEventSender& events, TextSlot& status, std::string_view text, bool online) {
  publish_status(events, status, StatusLine{.text = std::string(text)}, online);
}

void publish_pairing_cleared(const UiEventSender& events) { events.send(UiEvent{"pairing", "{\"needed\":false}"}); }

}  // namespace larkspool::client_vh
