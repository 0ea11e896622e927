// The server the streaming host's knock made current, and the one the bridge had before it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/locked.h"

namespace larkspool::client_vh {

// A knock proves nothing about the device behind it: such a server is met in pinned mode only,
// and when it is not recognised the bridge goes back to `previous`.
struct KnockedServer {
  std::string server;
  std::string previous;
};
using KnockSlot = core::Locked<std::optional<KnockedServer>>;

// Written by the streaming host when a knock changes the current server from `current`; a later
// knock replaces the mark but keeps the server to go back to when `current` was itself knocked.
void remember_knock(KnockSlot& slot, std::string server, std::string current);
// Whether `server` is current only because it knocked. A mark for another server is dropped: once
// the bridge has moved on, the knock no longer speaks for anything. False when poisoned.
bool reached_by_knock(KnockSlot& slot, std::string_view server);
// Drops the mark of `server` and gives the server to go back to; none when it was not marked.
std::optional<std::string> take_knock(KnockSlot& slot, std::string_view server);

}  // namespace larkspool::client_vh
