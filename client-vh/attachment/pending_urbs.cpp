// The pending-URB table.
#include "client-vh/attachment/pending_urbs.h"

#include <fmt/format.h>

namespace larkspool::client_vh {

std::string describe_pending_error(const DuplicateSeqnum& error) {
  return fmt::format("DuplicateSeqnum({})", error.seqnum);
}

std::uint32_t next_injected_seqnum(PendingUrbs& table) {
  std::uint32_t taken = table.next_injected++;
  if (taken < first_injected_seqnum) {
    // First use, or the counter wrapped past the top: start the range again.
    table.next_injected = first_injected_seqnum + 1;
    return first_injected_seqnum;
  }
  return taken;
}

core::Expected<void, DuplicateSeqnum> insert_pending_urb(PendingUrbs& table, const PendingUrb& urb) {
  if (table.by_seqnum.contains(urb.seqnum)) return std::unexpected(DuplicateSeqnum{urb.seqnum});
  auto key = std::make_pair(urb.our_seq, urb.our_pointer);
  table.by_seqnum[urb.seqnum] = key;
  table.by_ours[key] = urb;
  return {};
}

std::optional<PendingUrb> take_pending_urb(PendingUrbs& table, std::uint64_t our_pointer) {
  auto it = table.by_ours.find({static_cast<std::uint32_t>(our_pointer), our_pointer});
  if (it == table.by_ours.end()) return std::nullopt;
  PendingUrb urb = it->second;
  table.by_ours.erase(it);
  table.by_seqnum.erase(urb.seqnum);
  return urb;
}

bool unlink_pending_urb(PendingUrbs& table, std::uint32_t seqnum) {
  auto it = table.by_seqnum.find(seqnum);
  if (it == table.by_seqnum.end()) return false;
  auto key = it->second;
  table.by_seqnum.erase(it);
  // Its completion, when the phone sends one, now finds no entry and is dropped.
  table.by_ours.erase(key);
  return true;
}

}  // namespace larkspool::client_vh
