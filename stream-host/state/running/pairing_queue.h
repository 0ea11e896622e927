// The place rule of the pairing attempts that wait together: one place per address, and as many in
// all as a budget of memory holds, never a small count a crowd of addresses could fill.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "stream-host/state/pairing_slot.h"

namespace larkspool::stream_host {

enum class PlaceRefusal : std::uint8_t {
  SameUniqueid,  // an attempt of this uniqueid waits at this address already
  AddressHeld,   // another client's attempt holds this address's place
  Full,          // the budget is spent and the newcomer's own block holds the most
};

// What the attempts waiting together may hold in all (pairing_attempt_bytes): about 1,600 of a
// standard client's, far more than the listeners' connections let wait at once.
constexpr std::size_t pairing_queue_budget = std::size_t{8} << 20;

struct PlaceOutcome {
  std::optional<PlaceRefusal> refused;
  // Attempts that gave their places up to the newcomer; released by the caller outside any lock
  // (a waiting one's request then hears it lost its place).
  std::vector<PairingAttempt> displaced;
};

// Places the newcomer (its `bytes` set) among the attempts, or says why not. A newcomer whose
// address group (an IPv4 address, an IPv6 /64) holds a place is refused: a machine holds one place
// at a time, whatever certificate and uniqueid it brings. When the attempts and the newcomer would
// hold more than `budget` bytes, the block of addresses (address_block) holding the most attempts
// gives way, its oldest attempt first, while it holds more than the newcomer's own block would;
// else the newcomer is refused. So a crowd on many addresses of one block makes room for others at
// its own cost and never grows past the budget, and home aliases, one attempt each, fill it only
// past some 1,600 addresses.
PlaceOutcome place_attempt(PairingAttempts& attempts, PairingAttempt newcomer, std::size_t budget);

}  // namespace larkspool::stream_host
