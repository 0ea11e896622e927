// The knock's mark on the current server.
#include "client-vh/context/knocked_server.h"

#include <algorithm>

namespace larkspool::client_vh {

void remember_knock(KnockSlot& slot, std::string server, std::string current) {
  slot.with([&](KnockState& state) {
    auto& mark = state.mark;
    // A knock over a knocked server goes back to the server the user had, never to the first knocker.
    std::string previous = mark && mark->server == current ? std::move(mark->previous) : std::move(current);
    mark = KnockedServer{std::move(server), std::move(previous)};
  });
}

bool reached_by_knock(KnockSlot& slot, std::string_view server) {
  auto marked = slot.with([&](KnockState& state) {
    auto& mark = state.mark;
    if (mark && mark->server != server) mark.reset();
    return mark.has_value();
  });
  return marked && *marked;
}

std::optional<std::string> take_knock(KnockSlot& slot, std::string_view server) {
  auto taken = slot.with([&](KnockState& state) -> std::optional<std::string> {
    auto& mark = state.mark;
    if (!mark || mark->server != server) return std::nullopt;
    std::string previous = std::move(mark->previous);
    mark.reset();
    return previous;
  });
  return taken ? *taken : std::nullopt;
}

void quiet_knocker(KnockSlot& slot, std::string server, std::string pins, std::chrono::steady_clock::time_point now) {
  slot.with([&](KnockState& state) {
    std::erase_if(state.quiet, [&](const QuietKnocker& q) { return q.server == server || q.until <= now; });
    state.quiet.push_back(QuietKnocker{std::move(server), now + knock_quiet_time, std::move(pins)});
    if (state.quiet.size() > quiet_knockers_kept) state.quiet.erase(state.quiet.begin());
  });
}

bool knocker_quiet(KnockSlot& slot, std::string_view server, std::string_view pins,
                   std::chrono::steady_clock::time_point now) {
  return slot
      .with([&](KnockState& state) {
        return std::ranges::any_of(
            state.quiet, [&](const QuietKnocker& q) { return q.server == server && q.until > now && q.pins == pins; });
      })
      .value_or(false);
}

}  // namespace larkspool::client_vh
