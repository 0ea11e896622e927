// Long-term reference bookkeeping of a pipeline run: which pictures are marked, and how a client's
// lost frames are answered (a recovery picture from an older long-term reference, else a key frame).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace larkspool::stream_encode {

// A long-term reference is marked every this many pictures after a key frame.
constexpr std::uint32_t ltr_mark_spacing = 4;

struct LtrSlot {
  bool valid = false;
  std::uint32_t frame_index = 0;
};

// What the next picture is.
struct LtrDecision {
  bool force_key = false;
  bool recovery = false;  // encoded against the long-term reference in use_bitmap
  std::uint32_t use_bitmap = 0;
  bool mark = false;  // kept as a long-term reference in the next slot
};

class LtrState {
 public:
  // slot_count: the long-term references this run keeps (0: none, every loss becomes a key frame).
  explicit LtrState(std::uint32_t slot_count) : slots_(slot_count) {}

  // Before the encode of the picture that will carry frame_index. first_lost: the first frame of a
  // pending invalidation, dropped when a key frame is forced anyway.
  LtrDecision decide(bool key_forced, std::optional<std::uint32_t> first_lost, std::uint32_t frame_index);
  // Whether a kept picture older than `first_lost` is left to recover from (else a loss from there
  // costs a key frame).
  bool covers(std::uint32_t first_lost) const;
  // After a successful encode; the encoder says whether it kept the picture as a long-term one.
  void encoded(bool picture_kept);
  // After the picture has been handed on.
  void handed_on() { ++frames_since_key_; }
  // A new encoder holds none of the old pictures.
  void forget_all();

  const std::vector<LtrSlot>& slots() const { return slots_; }
  std::vector<LtrSlot>& slots() { return slots_; }
  std::uint32_t next_slot() const { return next_slot_; }
  std::uint64_t frames_since_key() const { return frames_since_key_; }

 private:
  std::vector<LtrSlot> slots_;
  std::uint32_t next_slot_ = 0;
  std::uint64_t frames_since_key_ = 0;
  LtrDecision current_;
  std::uint32_t frame_index_ = 0;
};

}  // namespace larkspool::stream_encode
