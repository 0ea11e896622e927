// The counters of a stream: what the session reports every few seconds and the page shows.
#pragma once

#include <cstdint>

namespace larkspool::stream_contract {

struct SessionStats {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t idr = 0;
  std::uint64_t repeats = 0;
  std::uint64_t rfi = 0;
  std::uint64_t audio_frames = 0;
  std::uint64_t audio_silence = 0;
  std::uint64_t behind = 0;  // frames the PC let pass while the screen had changed

  bool operator==(const SessionStats&) const = default;
};

}  // namespace larkspool::stream_contract
