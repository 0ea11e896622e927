// The outcome of one display mode change, as the session side reports it to the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace larkspool::stream_contract {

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
    std::string why;  // what the display system would not do, for the user; empty when it did not say
  };
  std::variant<AlreadyThere, Changed, NoSuchMode, Refused> value;
};

// What happened, as a clause the log's sentences end with: "ya estaba en ese modo", "pasó a
// 1920×1080@60 (antes 2560×1440@144)", "la pantalla no tiene ese modo", or why it was refused.
std::string mode_change_text(const ModeChange& outcome);

}  // namespace larkspool::stream_contract
