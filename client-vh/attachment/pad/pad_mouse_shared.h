// What a pad shares with the clock of the pad-as-mouse mode: its latest buttons and sticks, whether
// the mode is on (the pad is then hidden from the game) and whether the clock should keep running.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/locked.h"

namespace larkspool::client_vh {

struct PadSnapshot {
  std::uint16_t buttons = 0;  // GIP button word
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  std::uint8_t share = 0;  // non-zero: pressed

  bool operator==(const PadSnapshot&) const = default;
};

struct PadMouseShared {
  core::Locked<PadSnapshot> snapshot;
  std::atomic<bool> mode_on{false};  // written by the clock
  std::atomic<bool> running{true};   // cleared by the source to stop the clock
};

// Nothing when the snapshot's lock is poisoned.
inline void store_pad_state(PadMouseShared& shared, const PadSnapshot& snapshot) { shared.snapshot.set(snapshot); }

}  // namespace larkspool::client_vh
