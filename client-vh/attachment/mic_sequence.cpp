// Microphone packet numbering.
#include "client-vh/attachment/mic_sequence.h"

#include <algorithm>

namespace larkspool::client_vh {

MicGap MicSequence::next(std::uint32_t sequence) {
  MicGap gap;
  if (last_) {
    std::uint32_t step = sequence - *last_;  // modulo 2^32
    if (step >= 0x80000000u) {
      gap.restarted = true;  // more than half the range ahead reads as behind
    } else if (step != 0) {
      gap.lost = step - 1;
      gap.conceal = std::min(gap.lost, max_concealed_frames);
    }
  }
  last_ = sequence;
  return gap;
}

}  // namespace larkspool::client_vh
