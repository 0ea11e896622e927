// The pending-URB table.
#include "client-vh/attachment/pending_urbs.h"

#include <atomic>

#include <fmt/format.h>

namespace larkspool::client_vh {

namespace {
std::atomic<std::uint32_t> injected_counter{0};
}  // namespace

std::string describe_pending_error(const DuplicateSeqnum& error) { return fmt::format("DuplicateSeqnum({})", error.seqnum); }

std::uint32_t next_injected_seqnum() {
  std::uint32_t taken = injected_counter.fetch_add(1);
  if (taken < first_injected_seqnum) {
    // First use, or the counter wrapped past the top: start the range again.
    injected_counter.store(first_injected_seqnum + 1);
    return first_injected_seqnum;
  }
  return taken;
}

void set_injected_seqnum_counter_for_test(std::uint32_t value) { injected_counter.store(value); }

std::expected<void, DuplicateSeqnum> insert_pending_urb(PendingUrbs& table, const PendingUrb& urb) {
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
