// The page's rumble test on the first gamepad the system knows: a probe, or one named pattern on
// one motor. Blocks for the whole pattern; run it on the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client-vh/context/haptic_command.h"
#include "core/result.h"
#include "platform/input/gamepad_rumble.h"

namespace larkspool::client_vh {

constexpr int gamepad_search_tries = 12;
constexpr auto gamepad_search_pause = std::chrono::milliseconds(150);
struct RumbleTestHooks {
  std::function<core::Result<std::unique_ptr<platform::RumbleGamepad>>()> find;  // empty: the first rumble gamepad
  std::function<void(std::chrono::milliseconds)> sleep;                          // empty: this thread sleeps
};

// Motor "probe" only looks for the gamepad. Otherwise motor "lt", "rt", "lm" or "rm" and pattern
// "suave", "pulso", "fuerte" or "rafaga"; the motor is stopped at the end, even after a failed step.
// NotYet while no system gamepad that can rumble has shown up, NoTriggerMotors for a trigger on a
// pad whose only motors are the two in its grips.
core::Expected<void, HapticFailure> wgi_rumble_test(const std::string& motor, const std::string& pattern,
                                                    const RumbleTestHooks& hooks = {});

}  // namespace larkspool::client_vh
