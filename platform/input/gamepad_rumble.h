// The first game controller the system knows that can rumble, and its motors: evdev FF_RUMBLE pads.
#pragma once

#include <memory>

#include "core/result.h"

namespace larkspool::platform {

// Levels 0.0..1.0. evdev has one strong (left) and one weak (right) motor and no trigger motors.
struct VibrationLevels {
  double left_motor = 0, right_motor = 0, left_trigger = 0, right_trigger = 0;

  bool operator==(const VibrationLevels&) const = default;
};

class RumbleGamepad {
 public:
  virtual ~RumbleGamepad() = default;
  // Sets all four motors at once; a failure when the pad is gone or refuses. Trigger levels on a pad
  // without trigger motors do nothing.
  virtual core::Result<void> set_vibration(const VibrationLevels& levels) = 0;
  // Whether the trigger levels move anything.
  virtual bool has_trigger_motors() const = 0;
};

// The first pad of the event nodes that can rumble; nullptr when there is none. A failure only when
// the list of devices cannot be read.
core::Result<std::unique_ptr<RumbleGamepad>> first_rumble_gamepad();

}  // namespace larkspool::platform
