// The knock's mark on the current server.
#include "client-vh/context/knocked_server.h"

namespace larkspool::client_vh {

void remember_knock(KnockSlot& slot, std::string server, std::string current) {
  slot.with([&](std::optional<KnockedServer>& mark) {
    // A knock over a knocked server goes back to the server the user had, never to the first knocker.
    std::string previous = mark && mark->server == current ? std::move(mark->previous) : std::move(current);
    mark = KnockedServer{std::move(server), std::move(previous)};
  });
}

bool reached_by_knock(KnockSlot& slot, std::string_view server) {
  auto marked = slot.with([&](std::optional<KnockedServer>& mark) {
    if (mark && mark->server != server) mark.reset();
    return mark.has_value();
  });
  return marked && *marked;
}

std::optional<std::string> take_knock(KnockSlot& slot, std::string_view server) {
  auto taken = slot.with([&](std::optional<KnockedServer>& mark) -> std::optional<std::string> {
    if (!mark || mark->server != server) return std::nullopt;
    std::string previous = std::move(mark->previous);
    mark.reset();
    return previous;
  });
  return taken ? *taken : std::nullopt;
}

}  // namespace larkspool::client_vh
