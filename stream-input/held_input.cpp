// Keys and buttons a producer holds.
#include "stream-input/held_input.h"

namespace larkspool::stream_input {

// Replays a producer's presses and releases into a key set and a five-bit button mask, from which
// the outstanding releases are later built. A repeated press counts once, and releasing something
// not held changes nothing.
void HeldInput::note(const stream_contract::InputEvent& event) {
  if (event.kind() == stream_contract::InputEvent::Key) {
    if (event.u8(1) != 0) {
      keys_.insert(event.u16(2));
    } else {
      keys_.erase(event.u16(2));
    }
  } else if (event.kind() == stream_contract::InputEvent::MouseButton && event.u8(1) < 5) {
    auto bit = static_cast<std::uint8_t>(1u << event.u8(1));
    if (event.u8(2) != 0) {
      buttons_ |= bit;
    } else {
      buttons_ &= static_cast<std::uint8_t>(~bit);
    }
  }
}

std::vector<stream_contract::InputEvent> HeldInput::take_releases() {
  std::vector<stream_contract::InputEvent> releases;
  for (auto key : keys_) releases.push_back(stream_contract::key_event(key, false));
  for (std::uint8_t i = 0; i < 5; ++i)
    if (buttons_ & (1u << i)) releases.push_back(stream_contract::mouse_button_event(i, false));
  // Emptied once the list is built, so a second call returns nothing until another press is noted.
  keys_.clear();
  buttons_ = 0;
  return releases;
}

}  // namespace larkspool::stream_input
