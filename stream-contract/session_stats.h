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
  // When the counters were read, in milliseconds after the stream began, on the host's own clock:
  // rates come from these times, never from when a report happened to arrive.
  std::uint64_t at_ms = 0;

  bool operator==(const SessionStats&) const = default;
};

}  // namespace larkspool::stream_contract
