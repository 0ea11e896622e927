// The phone's touch gamepad as a pad on the virtual pad bus: plugged in on its first state, fed a
// report per state, taken out again after 4 s without one. A long press of back becomes guide.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client-vh/attachment/pad/pad_mouse_shared.h"
#include "client-vh/attachment/pad/pad_report_view.h"
#include "client-vh/attachment/phone_devices.h"
#include "client-vh/context/bridge_context.h"
#include "client-vh/devices/vibration_listener.h"
#include "client-vh/link/server_records.h"
#include "core/async/awaiting_clock.h"
#include "core/locked.h"
#include "core/log/log_sink.h"
#include "platform/input/pad_bus.h"

namespace larkspool::client_vh {

using PhonePadState = phone_event::PadState;

namespace xusb_button {
constexpr std::uint16_t back = 0x0020;
constexpr std::uint16_t guide = 0x0400;
constexpr std::uint16_t touchpad = 0x0800;
}  // namespace xusb_button

constexpr auto back_hold_for_guide = std::chrono::milliseconds(600);
constexpr auto pad_silence_limit = std::chrono::seconds(4);

// A plugged-in pad; dropping it sends a neutral report and unplugs it.
struct VirtualPad {
  platform::PadKind kind = platform::PadKind::Xbox360;
  // Before the target, so it goes after it: the pad is unplugged, then the listener's wait is
  // ended and its thread joined.
  std::unique_ptr<VibrationThread> vibration;
  std::unique_ptr<platform::PadTarget> target;
};

struct VirtualPadError {
  enum Kind { BusMissing = 0, PadRefused = 1 } kind;
  std::string detail;  // the bus's own text
};

// The error as the log says it, the bus named as `bus_name`.
std::string virtual_pad_error_text(const VirtualPadError& error, std::string_view bus_name);

// The GIP button word of an XUSB button word (guide and touchpad have no place in it).
std::uint16_t gip_buttons(std::uint16_t xusb);
platform::XusbReport xusb_report(const PhonePadState& state);
platform::Ds4Report ds4_report(const PhonePadState& state);
// Converts and submits; the result is not acted on.
void submit_pad_report(VirtualPad& pad, const PhonePadState& state);

// How a slot reaches the system; every function left empty takes the real one.
struct PadOptions {
  std::shared_ptr<core::AwaitingClock> clock = core::steady_awaiting_clock();
  std::function<std::uint32_t()> pad_kind;  // the host_pad_kind setting
  std::function<core::Result<std::unique_ptr<platform::PadBus>>()>
      open_bus;                     // platform::open_pad_bus on the parts' uinput
  std::string bus_name = "uinput";  // how the log names the bus open_bus opens, when it cannot be opened
  std::function<void(std::shared_ptr<PadMouseShared>)> start_pad_mouse;  // none: no pad-as-mouse clock
  std::chrono::milliseconds watchdog_period{500};
};

using PadCell = core::Locked<std::optional<VirtualPad>>;

// One per device set (the session loop's, the pump's). Used from one task; its watchdog thread and the
// vibration listener run beside it.
class PadSlot {
 public:
  PadSlot(DeviceParts parts, PadOptions options = {});
  ~PadSlot();
  PadSlot(const PadSlot&) = delete;
  PadSlot& operator=(const PadSlot&) = delete;

  // One pad state. A log text when the pad was just presented or could not be.
  std::optional<std::string> present(const PhonePadState& state);
  // Whether a pad is plugged in now (false when its lock is poisoned).
  bool has_pad();
  const PadReportView& view() const { return view_; }
  std::shared_ptr<PadMouseShared> pad_mouse() const { return mouse_; }

 private:
  struct Shared {
    PadCell pad;
    core::Locked<std::optional<core::AwaitingClock::time_point>> last_input;
    std::mutex stop_mutex;
    std::condition_variable stop_wake;
    bool running = true;
  };

  std::optional<std::string> plug();
  std::uint16_t back_and_guide(std::uint16_t buttons, core::AwaitingClock::time_point now, bool& tap);
  void update_view(const PhonePadState& state);
  void publish_frame(core::AwaitingClock::time_point now);
  static void watchdog(std::shared_ptr<Shared> shared, std::shared_ptr<PhoneNoteQueue> notes, core::Log log,
                       PadOptions options);

  DeviceParts parts_;
  PadOptions o_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<core::AwaitingClock::time_point> last_frame_at_;
  std::optional<core::AwaitingClock::time_point> back_pressed_at_;
  bool long_press_fired_ = false;
  PadReportView view_;
  std::thread watchdog_;
  std::shared_ptr<PadMouseShared> mouse_;
  bool failed_ = false;
};

}  // namespace larkspool::client_vh
