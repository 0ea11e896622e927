// The in-process pad bus tests hand in where the program would use uinput (no /dev/uinput here):
// pads plugged into it are kept here, with every report they were given and every vibration set on
// them, so a test can play the game's side. Same plug, report and motor contract as the uinput bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/input/gamepad_rumble.h"
#include "platform/input/pad_bus.h"

namespace larkspool::testkit {

// A bus on this process's pads (one state for the whole process, emptied by reset()); it always opens.
core::Result<std::unique_ptr<platform::PadBus>> open_emulated_pad_bus();
// How the log names it.
inline constexpr const char* emulated_pad_bus_name = "el bus emulado de la prueba";
// The first plugged pad's motors, as the rumble test finds a pad; none when no pad is plugged.
core::Result<std::unique_ptr<platform::RumbleGamepad>> emulated_rumble_gamepad();

namespace emulated_pad_bus {

using platform::Ds4Report;
using platform::MotorLevels;
using platform::PadKind;
using platform::VibrationLevels;
using platform::XusbReport;

struct PadRecord {
  std::uint32_t serial = 0;
  PadKind kind = PadKind::Xbox360;
  std::uint16_t vendor = 0, product = 0;
  bool plugged = true;
  std::vector<std::variant<XusbReport, Ds4Report>> reports;  // the latest 10000 at most
  std::vector<VibrationLevels> vibrations;
};

// Every pad plugged since the last reset, in plug order (unplugged ones stay, marked).
std::vector<PadRecord> pads();
// Waits until `done` holds for the pads, at most `limit`; whether it held.
bool wait_for(const std::function<bool(const std::vector<PadRecord>&)>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(10));
// The game's side: sets the motors of a plugged Xbox 360 pad; false when there is none.
bool set_motors(std::uint32_t serial, MotorLevels levels);
// While set, plugging fails as a bus that refuses the pad would.
void refuse_plugs(bool refuse);
// Forgets every pad (plugged ones are marked unplugged for their holders).
void reset();

// The first plugged pad's serial, for the rumble gamepad.
std::optional<std::uint32_t> first_plugged();
// Records a vibration on a plugged pad; false when it is gone.
bool record_vibration(std::uint32_t serial, const VibrationLevels& levels);

}  // namespace emulated_pad_bus

}  // namespace larkspool::testkit
