// What one producer of input still holds down: its keys and mouse buttons, so that it can let
// them go when it ends (a lost link, a closed session) instead of leaving them down.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "stream-contract/input_event.h"

namespace larkspool::stream_input {

class HeldInput {
 public:
  // Follows one event the producer injects.
  void note(const stream_contract::InputEvent& event);
  // The releases of everything still down, keys first; nothing is held afterwards.
  std::vector<stream_contract::InputEvent> take_releases();
  bool empty() const { return keys_.empty() && buttons_ == 0; }

 private:
  std::set<std::uint16_t> keys_;
  std::uint8_t buttons_ = 0;  // bit i: button index i
};

}  // namespace larkspool::stream_input
