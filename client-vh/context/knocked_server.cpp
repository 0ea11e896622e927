// The knock's mark on the current server.
#include "client-vh/context/knocked_server.h"

#include <algorithm>
#include <utility>

#include <asio/ip/address.hpp>

namespace larkspool::client_vh {

// Tracks servers that knocked, in one KnockState whose lock is taken once per call so that related
// fields change together. A knock either moves the bridge at once, leaving a mark with the way
// back, or waits in a list while the bridge holds to its phone. A knocker that led nowhere is put
// on a quiet list, which both hold_knock and take_waiting_knock consult. Quiet entries and the
// phone's last answer count only for the same pins, so a change of pins voids them.
void remember_knock(KnockSlot& slot, std::string server, client_vh::SwitchCells& cells) {
  slot.with([&](KnockState& state) {
    auto& mark = state.mark;
    // With A current, a knock by B stores {B, A}; a knock by C after it stores {C, A}, so giving
    // up on C leads back to A.
    std::string current = cells.current_server();
    // A knock over a knocked server goes back to the server the user had, never to the first knocker.
    std::string previous = mark && mark->server == current ? std::move(mark->previous) : std::move(current);
    mark = KnockedServer{server, std::move(previous)};
    cells.set_current_server(server);
  });
}

bool reached_by_knock(KnockSlot& slot, std::string_view server, const client_vh::SwitchCells& cells) {
  auto marked = slot.with([&](KnockState& state) {
    auto& mark = state.mark;
    // With the mark on B and A current, asking about A drops the mark, while asking about B keeps
    // it and answers true. With B current, asking about A answers false but keeps it.
    if (mark && mark->server != server && mark->server != cells.current_server()) mark.reset();
    return mark && mark->server == server;
  });
  return marked && *marked;
}

std::optional<std::string> take_knock(KnockSlot& slot, std::string_view server) {
  auto taken = slot.with([&](KnockState& state) -> std::optional<std::string> {
    auto& mark = state.mark;
    if (!mark || mark->server != server) return std::nullopt;
    std::string previous = std::move(mark->previous);
    // The mark goes with its way back, so a second call for the same server gives none.
    mark.reset();
    return previous;
  });
  return taken ? *taken : std::nullopt;
}

void quiet_knocker(KnockSlot& slot, std::string server, std::string pins, std::chrono::steady_clock::time_point now) {
  slot.with([&](KnockState& state) {
    // Removing the server's old entry before appending keeps one entry per server and the list
    // oldest first, which the eviction below relies on. Expired entries go in the same pass.
    std::erase_if(state.quiet, [&](const QuietKnocker& q) { return q.server == server || q.until <= now; });
    state.quiet.push_back(QuietKnocker{std::move(server), now + knock_quiet_time, std::move(pins)});
    if (state.quiet.size() > quiet_knockers_kept) state.quiet.erase(state.quiet.begin());
  });
}

bool knocker_quiet(KnockSlot& slot, std::string_view server, std::string_view pins,
                   std::chrono::steady_clock::time_point now) {
  return slot
      .with([&](KnockState& state) {
        // The end is exclusive: a knock exactly 20 seconds after quieting is no longer passed
        // over.
        return std::ranges::any_of(
            state.quiet, [&](const QuietKnocker& q) { return q.server == server && q.until > now && q.pins == pins; });
      })
      .value_or(false);
}

void hold_to_phone(KnockSlot& slot, std::optional<std::string> server) {
  slot.with([&](KnockState& state) {
    // Holding again to the same server must keep the waiting knocks and the phone's own knock, so
    // nothing is cleared.
    if (state.holding == server) return;
    state.holding = std::move(server);
    state.waiting.clear();
    state.own_knock = false;
  });
}

std::optional<bool> hold_knock(KnockSlot& slot, std::string_view server, std::string_view current,
                               std::string_view pins, std::chrono::steady_clock::time_point now, bool pausing) {
  auto held = slot.with([&](KnockState& state) -> std::optional<bool> {
    if (!state.holding) return std::nullopt;
    if (*state.holding == server) {
      // The phone's knock while it is current and the bridge is not pausing returns false and is
      // not recorded.
      bool counts = pausing || current != server;
      // Once set, the flag survives later knocks that do not count, until take_own_knock clears it
      // or the hold changes.
      state.own_knock = state.own_knock || counts;
      return counts;
    }
    if (state.mark && state.mark->server == server) return false;  // tried now
    bool quiet = std::ranges::any_of(
        state.quiet, [&](const QuietKnocker& q) { return q.server == server && q.until > now && q.pins == pins; });
    if (quiet) return false;
    auto& waiting = state.waiting;
    // A repeated knock moves its server to the back with a fresh time, so the front is the longest
    // without a knock.
    std::erase_if(waiting, [&](const WaitingKnock& w) { return w.server == server; });
    waiting.push_back(WaitingKnock{std::string(server), now});
    if (waiting.size() > waiting_knocks_kept) waiting.erase(waiting.begin());
    return true;
  });
  return held ? *held : std::nullopt;
}

std::optional<std::string> take_waiting_knock(KnockSlot& slot, std::string_view pins,
                                              std::chrono::steady_clock::time_point now) {
  auto taken = slot.with([&](KnockState& state) -> std::optional<std::string> {
    auto& waiting = state.waiting;
    while (!waiting.empty()) {
      WaitingKnock next = std::move(waiting.front());
      waiting.erase(waiting.begin());
      // A knock exactly 20 seconds old is already stale and is dropped for good.
      if (now - next.at >= knock_wait_time) continue;
      // Checked again because the knocker may have been quieted after its knock was queued.
      bool quiet = std::ranges::any_of(state.quiet, [&](const QuietKnocker& q) {
        return q.server == next.server && q.until > now && q.pins == pins;
      });
      if (!quiet) return std::move(next.server);
    }
    return std::nullopt;
  });
  return taken ? *taken : std::nullopt;
}

bool take_own_knock(KnockSlot& slot) {
  return slot.with([](KnockState& state) { return std::exchange(state.own_knock, false); }).value_or(false);
}

void phone_answered(KnockSlot& slot, std::string server, std::string pins) {
  slot.with([&](KnockState& state) {
    if (state.holding != server) {
      // The same reset as in hold_to_phone, done here so that the hold and the phone's answer
      // change under one lock.
      state.holding = server;
      state.waiting.clear();
      state.own_knock = false;
    }
    state.phone = PhoneAnswered{std::move(server), std::move(pins)};
  });
}

bool holds_to_phone(KnockSlot& slot) {
  return slot.with([](KnockState& state) { return state.holding.has_value(); }).value_or(false);
}

bool phone_answered_at(KnockSlot& slot, std::string_view server, std::string_view pins) {
  return slot
      .with(
          [&](KnockState& state) { return state.phone && state.phone->server == server && state.phone->pins == pins; })
      .value_or(false);
}

std::string knock_fold_kind(std::string_view what, std::string_view server) {
  // Cuts the port after the last colon; without a colon the whole text stays.
  std::string_view host = server.substr(0, server.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  std::string peer(host);
  if (!ec && address.is_v6() && !address.to_v6().is_v4_mapped()) {
    auto bytes = address.to_v6().to_bytes();
    // Clears bytes 8 to 15, so addresses sharing their first 64 bits fold into one kind.
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    peer = asio::ip::address_v6(bytes).to_string() + "/64";
  } else if (!ec && address.is_v6()) {
    peer = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return std::string(what) + ' ' + peer;
}

}  // namespace larkspool::client_vh
