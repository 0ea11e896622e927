// The virtual gamepad bus: plug an Xbox 360 or DualShock 4 pad in, submit its reports, hear the
// rumble a game asks of it, unplug it. Backed by uinput.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace larkspool::platform {

enum class PadKind : std::uint8_t { Xbox360 = 0, DualShock4 = 1 };

// The Xbox 360 pad's report: buttons in the XUSB layout, triggers 0..255, sticks up positive.
struct XusbReport {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0, right_trigger = 0;
  std::int16_t thumb_lx = 0, thumb_ly = 0, thumb_rx = 0, thumb_ry = 0;

  bool operator==(const XusbReport&) const = default;
};

// The DualShock 4's report: thumbs 0..255 with down at 255, the hat in the low four bits of the
// button word, the PS button and touchpad click in `special`.
struct Ds4Report {
  std::uint8_t thumb_lx = 0, thumb_ly = 0, thumb_rx = 0, thumb_ry = 0;
  std::uint16_t buttons = 0;
  std::uint8_t special = 0;
  std::uint8_t trigger_l = 0, trigger_r = 0;

  bool operator==(const Ds4Report&) const = default;
};

struct MotorLevels {
  std::uint8_t large = 0, small = 0;

  bool operator==(const MotorLevels&) const = default;
};

// Rumble asked of one Xbox 360 pad, heard on a thread of its own.
class MotorListener {
 public:
  virtual ~MotorListener() = default;
  // Blocks until the game sets the motors; a failure when the pad is gone or cancel() was called.
  virtual core::Result<MotorLevels> next() = 0;
  // Any thread: makes the waiting next() fail.
  virtual void cancel() = 0;
};

// A plugged-in pad. Dropping it unplugs it (after a neutral report).
class PadTarget {
 public:
  virtual ~PadTarget() = default;
  virtual PadKind kind() const = 0;
  virtual std::uint32_t serial() const = 0;
  virtual std::uint16_t vendor() const = 0;
  virtual std::uint16_t product() const = 0;
  // The report must match the kind; a mismatch fails.
  virtual core::Result<void> submit(const XusbReport& report) = 0;
  virtual core::Result<void> submit(const Ds4Report& report) = 0;
  // Xbox 360 pads only; a listener ends when the pad is unplugged.
  virtual core::Result<std::unique_ptr<MotorListener>> listen_motors() = 0;
};

class PadBus {
 public:
  virtual ~PadBus() = default;
  // How the log names the bus ("uinput").
  virtual std::string_view name() const = 0;
  // A failure when the bus refuses the pad; its detail is the bus's own text.
  virtual core::Result<std::unique_ptr<PadTarget>> plug(PadKind kind, std::uint16_t vendor, std::uint16_t product) = 0;
};

// The uinput bus on the device node `uinput` (the platform options' uinput: LARKSPOOL_UINPUT, else
// /dev/uinput). Errc::unavailable when it does not open; the detail says why.
core::Result<std::unique_ptr<PadBus>> open_pad_bus(const std::filesystem::path& uinput);

}  // namespace larkspool::platform
