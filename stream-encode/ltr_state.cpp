// Long-term reference bookkeeping.
#include "stream-encode/ltr_state.h"

namespace larkspool::stream_encode {

LtrDecision LtrState::decide(bool key_forced, std::optional<std::uint32_t> first_lost, std::uint32_t frame_index) {
  LtrDecision d;
  d.force_key = key_forced;
  if (first_lost && !key_forced) {
    int chosen = -1;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      auto& slot = slots_[i];
      if (!slot.valid) continue;
      // A reference at or after the loss may itself build on a lost frame, so it is dropped for
      // good. With first_lost 8, slots holding 4 and 8 leave 4 to recover from.
      if (slot.frame_index >= *first_lost) {
        slot.valid = false;
        continue;
      }
      if (chosen < 0 || slot.frame_index >= slots_[std::size_t(chosen)].frame_index) chosen = int(i);
    }
    if (chosen >= 0) {
      d.recovery = true;
      d.use_bitmap = 1u << chosen;
    } else {
      d.force_key = true;
    }
  }
  if (d.force_key) {
    for (auto& slot : slots_) slot.valid = false;
    next_slot_ = 0;
    frames_since_key_ = 0;
    d.mark = false;
  } else {
    // A key frame resets the counter and handed_on() makes it 1, so the marks fall on the 4th, 8th
    // and 12th picture after the key.
    d.mark = !slots_.empty() && frames_since_key_ % ltr_mark_spacing == 0;
  }
  current_ = d;
  frame_index_ = frame_index;
  return d;
}

bool LtrState::covers(std::uint32_t first_lost) const {
  for (const auto& slot : slots_)
    if (slot.valid && slot.frame_index < first_lost) return true;
  return false;
}

void LtrState::encoded(bool picture_kept) {
  // The slot advances only when the picture was kept, so a refused one leaves the older reference
  // in place. The size check also keeps the modulo from dividing by zero without slots.
  if (current_.mark && picture_kept && next_slot_ < slots_.size()) {
    slots_[next_slot_] = {true, frame_index_};
    next_slot_ = (next_slot_ + 1) % std::uint32_t(slots_.size());
  }
}

void LtrState::forget_all() {
  for (auto& slot : slots_) slot.valid = false;
  next_slot_ = 0;
  frames_since_key_ = 0;
}

}  // namespace larkspool::stream_encode
