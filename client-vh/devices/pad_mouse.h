// A controller as the PC's mouse: the right stick moves the pointer, the left stick scrolls, X,
// B, the right stick's click and the shoulders click. Switched on and off by the share button or
// by holding the left stick's click for 3 s; while on, the pointer is a yellow circle. Each source
// (the phone's touch gamepad, the controller plugged into the phone) has a clock thread ticking
// every 8 ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "client-vh/attachment/pad/pad_mouse_shared.h"
#include "client-vh/attachment/phone_devices.h"
#include "client-vh/context/bridge_context.h"
#include "core/clocks/thread_clock.h"
#include "core/log/log_sink.h"
#include "platform/input/input.h"
#include "stream-contract/input_event.h"
#include "stream-input/injector.h"

namespace larkspool::client_vh {

constexpr auto pad_mouse_tick_period = std::chrono::milliseconds(8);
constexpr std::int32_t pad_mouse_dead_zone_raw = 3932;  // 0.12 of 32767
constexpr std::uint32_t pad_mouse_gesture_seconds = 3;

namespace gip_button {
constexpr std::uint16_t b = 0x0020;
constexpr std::uint16_t x = 0x0040;
constexpr std::uint16_t left_shoulder = 0x1000;
constexpr std::uint16_t right_shoulder = 0x2000;
constexpr std::uint16_t left_stick = 0x4000;
constexpr std::uint16_t right_stick = 0x8000;
}  // namespace gip_button

enum class PadCursor { System, Replaced, Restored };
enum class CursorChange { None, ToSystem, ToReplaced };

struct PadMouseState {
  std::optional<std::chrono::steady_clock::time_point> gesture_started_at;
  float pointer_x = 0, pointer_y = 0;              // fractions of a pixel not moved yet
  float wheel_vertical = 0, wheel_horizontal = 0;  // fractions of a notch
  std::uint8_t held_buttons = 0;                   // bits 0..4: left, right, middle, first and second extra
  bool mode = false;
  bool share_was_down = false;
  bool gesture_fired = false;
  PadCursor cursor = PadCursor::System;
};

struct TickResult {
  std::vector<stream_contract::InputEvent> events;
  bool mode_on = false;
  bool left_pressed = false;
  CursorChange cursor = CursorChange::None;
};

// How the mode reaches the system: through `injector` (the program's, which outlives every tick and
// clock; null: nothing reaches the system), each function given taking the injector's place.
struct PadMouseHooks {
  stream_input::InputInjector* injector = nullptr;
  std::function<void(const stream_contract::InputEvent&)> inject;
  std::function<bool(std::span<const std::uint8_t>, std::uint32_t, platform::SystemCursor)> install_cursor;
  std::function<void()> restore_cursors;  // the system's own back
  std::function<std::uint32_t()> cursor_size;
  std::function<bool()> ibeam_cursor_showing;
};

// One tick: injects what it produces and changes the cursor as the mode changed; a cursor the X
// server refused is said to `log`.
TickResult pad_mouse_tick(PadMouseState& state, const PadSnapshot& snapshot, std::chrono::steady_clock::time_point now,
                          const PadMouseHooks& hooks, const core::Log& log);
void pad_mouse_toggle(PadMouseState& state, TickResult& result);
std::vector<stream_contract::InputEvent> pad_mouse_release_buttons(PadMouseState& state);
// The end of a clock: held buttons released, the mode off, the system's cursors back.
void pad_mouse_finish(PadMouseState& state, const PadMouseHooks& hooks = {});

// The mode's pointer images, size × size, blue, green, red, alpha.
std::vector<std::uint8_t> pad_mouse_circle_image(std::uint32_t size);
std::vector<std::uint8_t> pad_mouse_bar_image(std::uint32_t size);

struct PadMouseClockOptions {
  core::ThreadClock* clock = nullptr;  // null: the steady clock; else kept alive by the caller
  PadMouseHooks hooks;
};

// A running clock; dropping it stops the clock (as clearing the shared running flag does) and
// waits for its end.
class PadMouseClock {
 public:
  virtual ~PadMouseClock() = default;
};

// The phone's touch gamepad ("larkspool-pad-mouse-bt").
// The mode's lines go to `log`.
std::unique_ptr<PadMouseClock> start_pad_mouse_loop(std::shared_ptr<PadMouseShared> shared,
                                                    PadMouseClockOptions options, core::Log log);
// The controller plugged into the phone ("larkspool-pad-mouse"): the mode and the text cursor
// under a click go to the phone as state texts, and its lines to the parts' log.
std::unique_ptr<PadMouseClock> start_pad_mouse_clock(std::shared_ptr<PadMouseShared> shared, DeviceParts parts,
                                                     PadMouseClockOptions options = {});

}  // namespace larkspool::client_vh
