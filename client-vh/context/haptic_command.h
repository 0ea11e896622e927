// What the page asks of the attached pad's motors: continuous levels (`/rumble`) or a named
// pattern on one motor (`/vibrate`), answered once it has been carried out.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/channel.h"
#include "core/result.h"

namespace larkspool::client_vh {

// Percentages 0..100 for the motors lt, rt, lm, rm, in that order.
using LevelQuad = std::array<std::uint8_t, 4>;

// Why a vibration the page asked for was not felt. The page words the known reasons in its own
// language by their key; Said carries the words the system or the bridge gave.
struct HapticFailure {
  enum class Why { NoPad, AttachmentEnded, BridgeSilent, NoHapticOutput, NotYet, NoTriggerMotors, Said };
  Why why = Why::Said;
  std::string text;  // what the log and the reply's "error" say

  static HapticFailure said(std::string text) { return {Why::Said, std::move(text)}; }
  bool operator==(const HapticFailure&) const = default;
};

// A known reason with its text, as the log says it.
HapticFailure haptic_failure(HapticFailure::Why why);
// The page's text key for the reason; empty for Said.
std::string_view haptic_failure_key(HapticFailure::Why why);

// Ok carries an information text.
using HapticReply = core::Expected<std::string, HapticFailure>;

struct HapticCommand {
  std::string motor;    // pattern commands only
  std::string pattern;  // pattern commands only
  core::OneshotSender<HapticReply> reply;
  std::optional<LevelQuad> levels;  // present: a level command
};

using HapticCommandSender = core::MpscSender<HapticCommand>;

}  // namespace larkspool::client_vh
