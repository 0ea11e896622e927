// The rumble test of the page's vibration panel.
#include "client-vh/devices/rumble_test.h"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace larkspool::client_vh {

namespace {

struct Step {
  double level;
  std::chrono::milliseconds duration;
};

using namespace std::chrono_literals;

std::optional<std::vector<Step>> pattern_steps(const std::string& pattern) {
  if (pattern == "suave") return std::vector<Step>{{0.35, 600ms}};
  if (pattern == "pulso")
    return std::vector<Step>{{1.0, 100ms}, {0.0, 100ms}, {1.0, 100ms}, {0.0, 100ms},
                             {1.0, 100ms}, {0.0, 100ms}, {1.0, 100ms}};
  if (pattern == "fuerte") return std::vector<Step>{{1.0, 600ms}};
  if (pattern == "rafaga") return std::vector<Step>{{1.0, 120ms}};
  return std::nullopt;
}

// The field of the record the motor drives; none for an unknown motor.
double platform::VibrationLevels::*motor_field(const std::string& motor) {
  if (motor == "lt") return &platform::VibrationLevels::left_trigger;
  if (motor == "rt") return &platform::VibrationLevels::right_trigger;
  if (motor == "lm") return &platform::VibrationLevels::left_motor;
  if (motor == "rm") return &platform::VibrationLevels::right_motor;
  return nullptr;
}

}  // namespace

RumbleTestParts system_rumble_test_parts() {
  return {.find_gamepad = platform::first_rumble_gamepad, .clock = &core::steady_thread_clock()};
}

core::Expected<void, HapticFailure> wgi_rumble_test(const std::string& motor, const std::string& pattern,
                                                    const RumbleTestParts& parts) {
  using Why = HapticFailure::Why;
  std::unique_ptr<platform::RumbleGamepad> gamepad;
  for (int tries = 0; tries < gamepad_search_tries && !gamepad; ++tries) {
    auto found = parts.find_gamepad();
    if (!found) return std::unexpected(HapticFailure::said(found.error().detail));
    gamepad = std::move(*found);
    if (!gamepad) parts.clock->block_for(gamepad_search_pause);
  }
  if (!gamepad) return std::unexpected(haptic_failure(Why::NotYet));
  if (motor == "probe") return {};
  auto steps = pattern_steps(pattern);
  if (!steps) return std::unexpected(HapticFailure::said(fmt::format("patrón desconocido: {}", pattern)));
  // An unknown motor has nothing to drive, so nothing is sent, not even the stop.
  auto field = motor_field(motor);
  if (field == nullptr) return std::unexpected(HapticFailure::said(fmt::format("motor desconocido: {}", motor)));
  // Driving a motor the pad does not have would report a vibration nobody felt.
  bool trigger = field == &platform::VibrationLevels::left_trigger ||
                 field == &platform::VibrationLevels::right_trigger;
  if (trigger && !gamepad->has_trigger_motors()) return std::unexpected(haptic_failure(Why::NoTriggerMotors));

  core::Expected<void, HapticFailure> outcome;
  for (const auto& step : *steps) {
    platform::VibrationLevels levels;
    levels.*field = step.level;
    if (auto set = gamepad->set_vibration(levels); !set) {
      outcome = std::unexpected(HapticFailure::said(set.error().detail));
      break;
    }
    parts.clock->block_for(step.duration);
  }
  (void)gamepad->set_vibration(platform::VibrationLevels{});  // the stop; its failure changes nothing
  return outcome;
}

}  // namespace larkspool::client_vh
