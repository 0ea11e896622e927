// The link requests in flight during one attachment, each with the driver request it answers (or
// an injected sequence number for the bridge's own URBs), so a completion finds its way back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"

namespace larkspool::client_vh {

struct PendingUrb {
  std::uint64_t our_pointer = 0;  // the link request's correlation id
  std::uint32_t seqnum = 0;       // the driver's, or an injected one
  std::uint32_t our_seq = 0;      // low half of our_pointer
  std::uint32_t transfer_buffer_length = 0;
  std::uint32_t direction = 0;  // 0 OUT, 1 IN
  std::uint32_t endpoint = 0;   // 0: control

  bool operator==(const PendingUrb&) const = default;
};

// The only refusal of the table: the seqnum is pending already.
struct DuplicateSeqnum {
  std::uint32_t seqnum = 0;
};
// "DuplicateSeqnum(7)".
std::string describe_pending_error(const DuplicateSeqnum& error);

// Seqnums from here up belong to URBs the bridge submits itself.
constexpr std::uint32_t first_injected_seqnum = 0xF0000000;
inline bool is_injected_seqnum(std::uint32_t seqnum) { return seqnum >= first_injected_seqnum; }

// Not thread-safe: the attachment keeps it behind its asynchronous lock.
struct PendingUrbs {
  std::map<std::pair<std::uint32_t, std::uint64_t>, PendingUrb> by_ours;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> by_seqnum;
  // The seqnum the next injected URB takes; below the range until the first is taken.
  std::uint32_t next_injected = 0;
};

// The table's own seqnums: 0xF0000000 .. 0xFFFFFFFF, then round again. Unique among its entries
// as long as fewer than 2^28 injected URBs are pending.
std::uint32_t next_injected_seqnum(PendingUrbs& table);

core::Expected<void, DuplicateSeqnum> insert_pending_urb(PendingUrbs& table, const PendingUrb& urb);

// Takes the entry a completion answers; none for an unknown request (or one unlinked meanwhile).
std::optional<PendingUrb> take_pending_urb(PendingUrbs& table, std::uint64_t our_pointer);

// The driver gave up on `seqnum`: true when it was still pending (it is now forgotten, and the
// phone's late completion for it will be dropped); false when it had been answered already.
bool unlink_pending_urb(PendingUrbs& table, std::uint32_t seqnum);

}  // namespace larkspool::client_vh
