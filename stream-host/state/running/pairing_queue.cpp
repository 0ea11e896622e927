// The pairing queue's place rule.
#include "stream-host/state/running/pairing_queue.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>

namespace larkspool::stream_host {

// Decides whether a newcomer joins the waiting attempts, and at whose cost. It first refuses a
// newcomer whose address group is already held, then plans on indexes alone which attempts would
// have to leave to fit the budget. Only when that plan succeeds are they moved into the outcome
// and the newcomer appended, so a refusal leaves the list untouched. Appending at the end keeps
// the list oldest first, which the plan relies on.
PlaceOutcome place_attempt(PairingAttempts& attempts, PairingAttempt newcomer, std::size_t budget) {
  PlaceOutcome outcome;
  auto group = address_group(newcomer.peer);
  for (const auto& held : attempts.attempts) {
    if (address_group(held.peer) != group) continue;
    outcome.refused = held.uniqueid == newcomer.uniqueid ? PlaceRefusal::SameUniqueid : PlaceRefusal::AddressHeld;
    return outcome;
  }
  // Which attempts would give way, worked out before any goes: a newcomer refused pushes out nobody.
  std::size_t bytes = newcomer.bytes;
  std::map<std::string, std::vector<std::size_t>> blocks;  // block: its attempts, oldest first
  for (std::size_t i = 0; i < attempts.attempts.size(); ++i) {
    const auto& held = attempts.attempts[i];
    bytes += held.bytes;
    blocks[address_block(held.peer, held.reach)].push_back(i);
  }
  auto own_block = address_block(newcomer.peer, newcomer.reach);
  std::vector<std::size_t> leaving;
  std::map<std::string, std::size_t> left;  // block: how many of its oldest leave
  while (bytes > budget) {
    auto remaining = [&](const std::string& block) {
      auto found = blocks.find(block);
      return found == blocks.end() ? std::size_t{0} : found->second.size() - left[block];
    };
    const std::string* most = nullptr;
    for (const auto& [block, held] : blocks) {
      // On a tie the block that sorts first in the map is kept, since only a larger count replaces
      // it.
      if (most == nullptr || remaining(block) > remaining(*most)) most = &block;
    }
    // The one added counts the newcomer itself. With 3 attempts in the fullest block and 1 in the
    // newcomer's, 3 > 2 and the fullest gives one up; at 2 against 1 the newcomer is refused.
    if (most == nullptr || remaining(*most) <= remaining(own_block) + 1) {
      outcome.refused = PlaceRefusal::Full;
      return outcome;
    }
    auto index = blocks[*most][left[*most]++];
    bytes -= attempts.attempts[index].bytes;
    leaving.push_back(index);
  }
  // Highest index first, so that an erase doesn't shift the indexes still to come.
  std::ranges::sort(leaving, std::greater<>());
  for (auto index : leaving) {
    outcome.displaced.push_back(std::move(attempts.attempts[index]));
    attempts.attempts.erase(attempts.attempts.begin() + static_cast<std::ptrdiff_t>(index));
  }
  attempts.attempts.push_back(std::move(newcomer));
  return outcome;
}

}  // namespace larkspool::stream_host
