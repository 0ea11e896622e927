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
#include "core/clocks/thread_clock.h"
#include "core/result.h"
#include "platform/input/gamepad_rumble.h"

namespace larkspool::client_vh {

constexpr int gamepad_search_tries = 12;
constexpr auto gamepad_search_pause = std::chrono::milliseconds(150);

// What the test plays on: where it looks for the pad, and the clock it holds each step and waits
// between looks on.
struct RumbleTestParts {
  std::function<core::Result<std::unique_ptr<platform::RumbleGamepad>>()> find_gamepad;
  core::ThreadClock* clock = nullptr;
};

// The system's first rumble gamepad (platform::first_rumble_gamepad) on the steady clock.
RumbleTestParts system_rumble_test_parts();

// Motor "probe" only looks for the gamepad. Otherwise motor "lt", "rt", "lm" or "rm" and pattern
// "suave", "pulso", "fuerte" or "rafaga"; the motor is stopped at the end, even after a failed step.
// NotYet while no system gamepad that can rumble has shown up, NoTriggerMotors for a trigger on a
// pad whose only motors are the two in its grips.
core::Expected<void, HapticFailure> wgi_rumble_test(const std::string& motor, const std::string& pattern,
                                                    const RumbleTestParts& parts);

}  // namespace larkspool::client_vh
