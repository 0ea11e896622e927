// The outcome of one display mode change, as the session side reports it to the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace larkspool::stream_host {

struct ModeChange {
  struct AlreadyThere {};
  struct Changed {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    struct Mode {
      std::uint32_t width, height, refresh;
    };
    std::optional<Mode> previous;  // absent when the mode before could not be read
  };
  struct NoSuchMode {};
  struct Refused {
    std::int32_t code = 0;
  };
  std::variant<AlreadyThere, Changed, NoSuchMode, Refused> value;
};

// Debug form for the log: "AlreadyThere", "Changed { width: 1920, height: 1080, refresh: 60,
// previous: Some((2560, 1440, 144)) }", "NoSuchMode", "Refused(-2)".
std::string mode_change_text(const ModeChange& outcome);

}  // namespace larkspool::stream_host
