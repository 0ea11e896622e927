// What a session's display preparation changed, kept for the restore at its end. The display room
// fills and reads it; the session runtime only carries it from one to the other, so it sits below
// both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream-contract/mode_change.h"

namespace larkspool::stream_host {

// One of the PC's own monitors parked while a virtual display streams, as it was.
struct ParkedDisplay {
  std::string name;  // the monitor's friendly name
  std::uint32_t width = 0, height = 0, refresh = 0;
  std::int32_t x = 0, y = 0;

  bool operator==(const ParkedDisplay&) const = default;
};

struct DisplayRestore {
  std::vector<ParkedDisplay> parked;
  std::vector<std::string> attached;
  std::optional<std::pair<std::string, std::optional<stream_contract::ModeChange::Changed::Mode>>> mode;
  std::optional<std::string> primary;
  std::optional<std::string> virtual_display_used;
  std::optional<std::string> hdr_switched_on;
  std::optional<std::string> hdr_switched_off;
};

}  // namespace larkspool::stream_host
