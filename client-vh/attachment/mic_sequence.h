// The phone microphone's packet numbering: how many packets went missing before this one, and how
// many of them to conceal. A number that goes backwards (the phone restarted its stream, or an old
// packet arrived late) starts the count again instead of counting four thousand million losses.
#pragma once

#include <cstdint>
#include <optional>

namespace larkspool::client_vh {

constexpr std::uint32_t max_concealed_frames = 3;

struct MicGap {
  std::uint32_t lost = 0;     // packets missing between the previous one and this
  std::uint32_t conceal = 0;  // frames to conceal: min(lost, 3)
  bool restarted = false;     // the number went backwards: counting starts again here
};

class MicSequence {
 public:
  // Takes the packet's number; the wrap from 0xFFFFFFFF to 0 is a step forward.
  MicGap next(std::uint32_t sequence);
  void reset() { last_.reset(); }

 private:
  std::optional<std::uint32_t> last_;
};

}  // namespace larkspool::client_vh
