// The server the streaming host's knock made current, and the one the bridge had before it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/locked.h"

namespace larkspool::client_vh {

// A knock proves nothing about the device behind it: such a server is met in pinned mode only,
// and when it is not recognised the bridge goes back to `previous`.
struct KnockedServer {
  std::string server;
  std::string previous;
};

// A knocker whose knock led to no paired server, passed over until `until` while the pinned peers
// stay what they were then (`pins`): anyone on the home network can knock with every request, and
// following each would cost a connection and log lines every time.
struct QuietKnocker {
  std::string server;
  std::chrono::steady_clock::time_point until;
  std::string pins;
};

struct KnockState {
  std::optional<KnockedServer> mark;
  std::vector<QuietKnocker> quiet;  // oldest first
};
using KnockSlot = core::Locked<KnockState>;

constexpr auto knock_quiet_time = std::chrono::seconds(20);
constexpr std::size_t quiet_knockers_kept = 64;

// Written by the streaming host when a knock changes the current server from `current`; a later
// knock replaces the mark but keeps the server to go back to when `current` was itself knocked.
void remember_knock(KnockSlot& slot, std::string server, std::string current);
// Whether `server` is current only because it knocked. A mark for another server is dropped: once
// the bridge has moved on, the knock no longer speaks for anything. False when poisoned.
bool reached_by_knock(KnockSlot& slot, std::string_view server);
// Drops the mark of `server` and gives the server to go back to; none when it was not marked.
std::optional<std::string> take_knock(KnockSlot& slot, std::string_view server);
// The knock of `server` led to no paired server while `pins` were the pinned peers: its knocks are
// passed over for the quiet time, unless the pins change (the user pairs it meanwhile).
void quiet_knocker(KnockSlot& slot, std::string server, std::string pins, std::chrono::steady_clock::time_point now);
// Whether a knock of `server` is passed over now, the pinned peers being `pins`.
bool knocker_quiet(KnockSlot& slot, std::string_view server, std::string_view pins,
                   std::chrono::steady_clock::time_point now);

}  // namespace larkspool::client_vh
