// What the page asks of the attached pad's motors: continuous levels (`/rumble`) or a named
// pattern on one motor (`/vibrate`), answered once it has been carried out.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/async/channel.h"
#include "core/result.h"

namespace larkspool::client_vh {

// Percentages 0..100 for the motors lt, rt, lm, rm, in that order.
using LevelQuad = std::array<std::uint8_t, 4>;

// Ok carries an information text, the error a text for the page.
using HapticReply = core::Expected<std::string, std::string>;

struct HapticCommand {
  std::string motor;    // pattern commands only
  std::string pattern;  // pattern commands only
  core::OneshotSender<HapticReply> reply;
  std::optional<LevelQuad> levels;  // present: a level command
};

using HapticCommandSender = core::MpscSender<HapticCommand>;

}  // namespace larkspool::client_vh
