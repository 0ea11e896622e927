// The pad-as-mouse mode: its tick, its pointer images and its clocks.
#include "client-vh/devices/pad_mouse.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/log/panic.h"
#include "platform/process/thread.h"
#include "stream-input/cursor.h"

namespace larkspool::client_vh {

namespace {

using Clock = std::chrono::steady_clock;
using stream_contract::InputEvent;

// Compared with the deflection scaled to 0..1. pad_mouse_dead_zone_raw in the header is the same
// limit in raw units, used in the log, so the two must change together.
constexpr float dead_zone = 0.12f;
// Speeds are per tick, so they also depend on pad_mouse_tick_period: at 8 ms there are 125 ticks a
// second, which makes 1750 pixels and 15 notches a second at full deflection.
constexpr float full_speed = 14.0f;   // pixels a tick
constexpr float full_scroll = 0.12f;  // notches a tick

// Fills only the hooks left empty, so running it again on its own result changes nothing; that
// happens on each tick of a clock thread, whose hooks were filled at the start. With a null
// injector the defaults inject nothing, report a cursor size of 0 and refuse to install a cursor.
PadMouseHooks with_defaults(PadMouseHooks hooks) {
  auto* injector = hooks.injector;
  if (!hooks.inject)
    hooks.inject = [injector](const InputEvent& event) {
      if (injector) injector->inject(event);
    };
  if (!hooks.install_cursor)
    hooks.install_cursor = [injector](std::span<const std::uint8_t> bgra, std::uint32_t size,
                                      platform::SystemCursor which) {
      return injector && stream_input::install_pad_mouse_cursor(*injector, bgra, size, which);
    };
  if (!hooks.restore_cursors)
    hooks.restore_cursors = [injector] {
      bool restored = false;
      if (injector) stream_input::restore_system_cursors(*injector, restored);
    };
  if (!hooks.cursor_size)
    hooks.cursor_size = [injector] { return injector ? stream_input::system_cursor_size(*injector) : 0u; };
  if (!hooks.ibeam_cursor_showing)
    hooks.ibeam_cursor_showing = [injector] { return injector && stream_input::ibeam_cursor_showing(*injector); };
  return hooks;
}

struct Step {
  float a = 0, b = 0;
};

// The dead zone and the curve: nothing up to 0.12 of full deflection, then the square of the rest.
Step stick_step(std::int16_t raw_x, std::int16_t raw_y, float scale) {
  // The clamp is for -32768, which divided by 32767 falls just below -1.
  float vx = std::clamp(static_cast<float>(raw_x) / 32767.0f, -1.0f, 1.0f);
  float vy = std::clamp(static_cast<float>(raw_y) / 32767.0f, -1.0f, 1.0f);
  float m = std::sqrt(vx * vx + vy * vy);
  // This also keeps a centred stick, where m is 0, away from the division by m below.
  if (m <= dead_zone) return {};
  float s = std::clamp((m - dead_zone) / (1.0f - dead_zone), 0.0f, 1.0f);
  // Dividing by m leaves only the direction in vx and vy, so the curve sets the speed. For raw_x =
  // 16384 and raw_y = 0, m is 0.5, s is about 0.43 and s squared about 0.19, which gives about 2.6
  // pixels a tick at full_speed. In a diagonal m can exceed 1, but s stops at 1, so the speed
  // never passes scale.
  float k = s * s * scale / m;
  return {vx * k, vy * k};
}

// Converting a float outside the integer's range is undefined in C++, so NaN and both ends are
// handled before the cast. As a float, 2147483647 rounds up to 2147483648, hence the >= in the
// upper test.
std::int32_t saturate_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::int16_t notches(float whole) {
  auto n = static_cast<std::int32_t>(std::clamp(whole, -32768.0f, 32767.0f));
  // One notch is 120 wheel units. The product stays well inside 16 bits because a tick yields at
  // most one whole notch: a remainder below 1 plus at most 0.12.
  return static_cast<std::int16_t>(static_cast<std::int16_t>(n) * 120);
}

// Blends from the fill at e = 0 (blue 68, green 227, red 215) to a near-black outline at e = 1,
// where all three channels are 16. The pixel becomes opaque; pixels never passed here stay
// transparent.
void put_colour(std::vector<std::uint8_t>& image, std::size_t pixel, float e) {
  auto channel = [e](float light, float span) {
    return static_cast<std::uint8_t>(std::clamp(light - span * e, 0.0f, 255.0f));
  };
  image[pixel * 4 + 0] = channel(68, 52);
  image[pixel * 4 + 1] = channel(227, 211);
  image[pixel * 4 + 2] = channel(215, 199);
  image[pixel * 4 + 3] = 255;
}

// Brings the system's pointer in line with the mode and records in state.cursor whether there is
// something to restore. That record keeps restore_cursors from being called when no replacement
// was installed.
void change_cursor(PadMouseState& state, CursorChange change, const PadMouseHooks& hooks, const core::Log& log) {
  if (change == CursorChange::ToSystem) {
    if (state.cursor == PadCursor::Replaced) hooks.restore_cursors();
    state.cursor = PadCursor::System;
  } else if (change == CursorChange::ToReplaced) {
    std::uint32_t n = hooks.cursor_size();
    // The size is 0 when there is no injector; the images need at least one pixel.
    if (n < 1) n = 32;
    if (!hooks.install_cursor(pad_mouse_circle_image(n), n, platform::SystemCursor::Normal)) {
      // The circle decides whether the replacement counts as done. If it fails, an earlier
      // replacement is undone, while the mode itself stays on and keeps moving the system's own
      // pointer.
      if (state.cursor == PadCursor::Replaced) hooks.restore_cursors();
      state.cursor = PadCursor::System;
      log.line(
          "mando como ratón: el servidor X no ha dejado cambiar el puntero al círculo amarillo; el modo funciona igual");
      return;
    }
    (void)hooks.install_cursor(pad_mouse_bar_image(n), n, platform::SystemCursor::IBeam);
    // Set whether or not the bar was accepted, since the circle is in place and has to be undone
    // later.
    state.cursor = PadCursor::Replaced;
  }
}

}  // namespace

std::vector<std::uint8_t> pad_mouse_circle_image(std::uint32_t n) {
  std::vector<std::uint8_t> image(std::size_t(n) * n * 4, 0);
  // The centre in pixel indices: for n = 32 it is 15.5, between pixels 15 and 16.
  float c = static_cast<float>(n) / 2.0f - 0.5f;
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      float d = std::hypot(static_cast<float>(x) - c, static_cast<float>(y) - c);
      float coverage = std::clamp(10.0f - d + 0.5f, 0.0f, 1.0f);
      // Pixels up to 10 from the centre are painted. The fill is plain up to 7.5, blends until 8.5
      // and is outline from there on. These distances are in pixels and do not grow with n.
      if (coverage >= 0.5f) put_colour(image, std::size_t(y) * n + x, std::clamp(d - 8.0f + 0.5f, 0.0f, 1.0f));
    }
  }
  return image;
}

std::vector<std::uint8_t> pad_mouse_bar_image(std::uint32_t n) {
  std::vector<std::uint8_t> image(std::size_t(n) * n * 4, 0);
  // The bar is 4 by 22 pixels whatever n is, and these are the indices of its first and last
  // column and row. For n = 32 they are columns 14 to 17 and rows 5 to 26.
  float x0 = (static_cast<float>(n) - 4.0f) / 2.0f, x1 = x0 + 3.0f;
  float y0 = (static_cast<float>(n) - 22.0f) / 2.0f, y1 = y0 + 21.0f;
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      float fx = static_cast<float>(x), fy = static_cast<float>(y);
      float dx = std::max({x0 - fx, fx - x1, 0.0f});
      float dy = std::max({y0 - fy, fy - y1, 0.0f});
      float coverage = std::clamp(1.0f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
      if (coverage < 0.5f) continue;
      // The distance to the nearest edge, 0 on the border pixels and 1 or more within. For n = 32
      // that gives a dark border one pixel wide around a light core of 2 by 20.
      float inside = std::min({fx - x0, x1 - fx, fy - y0, y1 - fy});
      put_colour(image, std::size_t(y) * n + x, std::clamp(1.0f - inside, 0.0f, 1.0f));
    }
  }
  return image;
}

// Only changes the state and fills the result; pad_mouse_tick then injects the events and changes
// the cursor. If the share button and the gesture both toggle in one tick, the later call decides
// result.cursor.
void pad_mouse_toggle(PadMouseState& state, TickResult& result) {
  state.mode = !state.mode;
  result.cursor = state.mode ? CursorChange::ToReplaced : CursorChange::ToSystem;
  if (!state.mode) {
    auto releases = pad_mouse_release_buttons(state);
    result.events.insert(result.events.end(), releases.begin(), releases.end());
    // Leftover fractions are dropped so that the next activation does not start with movement from
    // this one.
    state.pointer_x = state.pointer_y = 0;
    state.wheel_vertical = state.wheel_horizontal = 0;
  }
}

// Clears the mask as it builds the events, so a second call returns none. The caller has to inject
// what it gets, as the state no longer remembers those buttons.
std::vector<InputEvent> pad_mouse_release_buttons(PadMouseState& state) {
  std::vector<InputEvent> events;
  for (std::uint8_t i = 0; i < 5; ++i)
    if (state.held_buttons & (1u << i)) events.push_back(stream_contract::mouse_button_event(i, false));
  state.held_buttons = 0;
  return events;
}

// Handles the switches first, then turns sticks and buttons into events if the mode is on, and
// finally injects them and changes the cursor. Press edges, gesture time and fractions live in the
// state, so a source must pass the same one on each tick.
TickResult pad_mouse_tick(PadMouseState& state, const PadSnapshot& snapshot, Clock::time_point now,
                          const PadMouseHooks& given, const core::Log& log) {
  auto hooks = with_defaults(given);
  TickResult result;
  bool share = snapshot.share != 0;
  // Toggles on the press only; holding the button does not toggle again.
  if (share && !state.share_was_down) pad_mouse_toggle(state, result);
  state.share_was_down = share;

  bool click = (snapshot.buttons & gip_button::left_stick) != 0;
  if (click) {
    if (!state.gesture_started_at) state.gesture_started_at = now;
    // Fires once per press, at the first tick that finds the click 3 s old. gesture_fired then
    // blocks it until the click is released, or the mode would flip on each further tick.
    if (!state.gesture_fired && now >= *state.gesture_started_at &&
        now - *state.gesture_started_at >= std::chrono::seconds(pad_mouse_gesture_seconds)) {
      state.gesture_fired = true;
      pad_mouse_toggle(state, result);
    }
  } else {
    state.gesture_started_at.reset();
    state.gesture_fired = false;
  }

  if (state.mode) {
    result.mode_on = true;
    auto pointer = stick_step(snapshot.right_x, snapshot.right_y, full_speed);
    state.pointer_x += pointer.a;
    state.pointer_y += -pointer.b;  // the screen's y grows downwards
    // Only whole pixels are sent and the fraction waits for the next tick, so slow movement is not
    // lost. At 2.6 pixels a tick, the first sends 2 and keeps 0.6, and the second reaches 3.2,
    // sends 3 and keeps 0.2.
    float tx = std::trunc(state.pointer_x), ty = std::trunc(state.pointer_y);
    state.pointer_x -= tx;
    state.pointer_y -= ty;
    if (tx != 0 || ty != 0)
      result.events.push_back(stream_contract::relative_move_event(saturate_i32(tx), saturate_i32(ty)));

    auto wheel = stick_step(snapshot.left_x, snapshot.left_y, full_scroll);
    // Unlike the pointer's y, this keeps the stick's sign. At full deflection 0.12 is added per
    // tick, so the first notch leaves on the ninth tick, at 1.08.
    state.wheel_vertical += wheel.b;
    state.wheel_horizontal += wheel.a;
    float tv = std::trunc(state.wheel_vertical), th = std::trunc(state.wheel_horizontal);
    state.wheel_vertical -= tv;
    state.wheel_horizontal -= th;
    if (tv != 0 || th != 0) result.events.push_back(stream_contract::wheel_event(notches(tv), notches(th)));

    std::uint8_t wanted = 0;
    // While the left stick is clicked no button is wanted, so the loop below releases those still
    // held. The bits set here follow the order of held_buttons.
    if (!click) {
      if (snapshot.buttons & gip_button::x) wanted |= 1;
      if (snapshot.buttons & gip_button::b) wanted |= 2;
      if (snapshot.buttons & gip_button::right_stick) wanted |= 4;
      if (snapshot.buttons & gip_button::left_shoulder) wanted |= 8;
      if (snapshot.buttons & gip_button::right_shoulder) wanted |= 16;
    }
    for (std::uint8_t i = 0; i < 5; ++i) {
      bool want = (wanted >> i) & 1, held = (state.held_buttons >> i) & 1;
      // Only differences from the last tick become events, so a held button is pressed once and
      // released once.
      if (want == held) continue;
      result.events.push_back(stream_contract::mouse_button_event(i, want));
      if (i == 0 && want) result.left_pressed = true;
    }
    state.held_buttons = wanted;
  }

  for (const auto& event : result.events) hooks.inject(event);
  change_cursor(state, result.cursor, hooks, log);
  return result;
}

// Injects the releases itself, since no tick follows to do it. The cursor ends as Restored only if
// it had been replaced.
void pad_mouse_finish(PadMouseState& state, const PadMouseHooks& given) {
  auto hooks = with_defaults(given);
  for (const auto& event : pad_mouse_release_buttons(state)) hooks.inject(event);
  state.mode = false;
  state.share_was_down = false;
  state.gesture_started_at.reset();
  state.gesture_fired = false;
  if (state.cursor == PadCursor::Replaced) {
    hooks.restore_cursors();
    state.cursor = PadCursor::Restored;
  }
}

namespace {

// Chooses the thread's name, the log texts and whether the phone is told; only UsbController comes
// with device parts.
enum class Source { PhoneGamepad, UsbController };

// Runs the ticks on a thread of its own. The thread alone holds the PadMouseState; the shared
// block gives it snapshots and the running flag, and gets mode_on back.
class ClockThread final : public PadMouseClock {
 public:
  ClockThread(std::shared_ptr<PadMouseShared> shared, Source source, std::optional<DeviceParts> parts,
              PadMouseClockOptions options, core::Log log)
      : shared_(std::move(shared)),
        source_(source),
        parts_(std::move(parts)),
        o_(std::move(options)),
        log_(std::move(log)) {
    if (!o_.clock) o_.clock = &core::steady_thread_clock();
    // Filled here because run() calls ibeam_cursor_showing directly, and calling an empty
    // std::function throws.
    o_.hooks = with_defaults(std::move(o_.hooks));
    // Started last, as the thread uses the members set before it.
    thread_ = std::thread([this] {
      platform::set_current_thread_name(source_ == Source::PhoneGamepad ? "larkspool-pad-mouse-bt"
                                                                        : "larkspool-pad-mouse");
      core::run_guarded(log_, [this] { run(); });
    });
  }

  ~ClockThread() override {
    // The flag is cleared before the join, otherwise the loop would not end. The thread notices it
    // between ticks, so the join can wait for a sleep in progress and for the final release of
    // buttons and cursors.
    shared_->running.store(false);
    thread_.join();
  }

 private:
  void tell_mode(bool on) {
    // Returns before parts_ is used, because this source has none.
    if (source_ == Source::PhoneGamepad) {
      log_.line(on ? "mando del móvil como ratón: ACTIVADO; el juego ve el mando en reposo"
                   : "mando del móvil como ratón: desactivado");
      return;
    }
    send_phone_notes_item(*parts_->phone_notes, UiStateText{fmt::format("pad.mouse={}", on ? 1 : 0)});
    log_.line(on ? "mando como ratón: ACTIVADO; el juego ve el mando en reposo"
                 : "mando como ratón: desactivado; el mando vuelve al juego");
  }

  void run() {
    log_.line(fmt::format("mando como ratón: reloj en marcha ({} latidos por segundo; el gesto son {} s)",
                          1000 / pad_mouse_tick_period.count(), pad_mouse_gesture_seconds));
    PadMouseState state;
    auto window_start = o_.clock->now();
    std::int32_t max_x = 0, max_y = 0;
    std::uint64_t pixels = 0, ticks = 0;
    bool release_logged = false;
    while (shared_->running.load()) {
      o_.clock->block_for(pad_mouse_tick_period);
      auto now = o_.clock->now();
      std::optional<Clock::duration> held;
      // Taken before the tick, which clears gesture_started_at on release; the log lines below
      // still need the time held.
      if (state.gesture_started_at) held = now - *state.gesture_started_at;
      PadSnapshot snapshot = shared_->snapshot.get().value_or(PadSnapshot{});
      bool mode_before = state.mode;
      auto result = pad_mouse_tick(state, snapshot, now, o_.hooks, log_);

      if (result.mode_on) {
        ++ticks;
        max_x = std::max(max_x, std::abs(std::int32_t(snapshot.right_x)));
        max_y = std::max(max_y, std::abs(std::int32_t(snapshot.right_y)));
        // Widened to 64 bits before abs, since the lowest 32-bit value has no positive counterpart
        // in 32 bits.
        for (const auto& event : result.events)
          if (event.kind() == InputEvent::RelativeMove)
            pixels += std::uint64_t(std::abs(std::int64_t(event.i32(4)))) + std::abs(std::int64_t(event.i32(8)));
        if (now - window_start >= std::chrono::seconds(1)) {
          if (pixels > 0 || max_x > 0 || max_y > 0)
            log_.line(
                fmt::format("mando como ratón: en 1 s el stick derecho llegó a |x| {} |y| {} (de 32767; "
                            "zona muerta {}) y de aquí salieron {} px en {} latidos",
                            max_x, max_y, pad_mouse_dead_zone_raw, pixels, ticks));
          window_start = now;
          max_x = max_y = 0;
          pixels = ticks = 0;
        }
      }

      bool click = (snapshot.buttons & gip_button::left_stick) != 0;
      bool switched = result.cursor != CursorChange::None;
      // A click with no earlier start time means this tick is the first of the press.
      if (click && !held) {
        log_.line(fmt::format("mando como ratón: stick izquierdo pulsado; contando {} s…", pad_mouse_gesture_seconds));
        release_logged = false;
      } else if (!click && held && !switched && !release_logged) {
        double seconds = std::chrono::duration<double>(*held).count();
        log_.line(fmt::format("mando como ratón: se soltó a los {:.1f} s (hacen falta {})", seconds,
                              pad_mouse_gesture_seconds));
        release_logged = true;
      }

      // Compares the mode before and after the whole tick, so two toggles that cancel out are not
      // reported.
      if (state.mode != mode_before) {
        shared_->mode_on.store(state.mode);
        tell_mode(state.mode);
      }
      if (result.left_pressed) {
        // The text cursor is looked up 60 ms after the press was injected, not at once. No tick
        // runs in between, so sticks and buttons wait too.
        o_.clock->block_for(std::chrono::milliseconds(60));
        if (source_ == Source::UsbController) {
          bool showing = o_.hooks.ibeam_cursor_showing();
          // fetch_add returns the value before the addition, so adding 1 gives this probe its own
          // number. Two probes with the same answer thus still send different texts.
          std::uint32_t seq = parts_->signals->cursor_probe_seq.fetch_add(1) + 1;
          send_phone_notes_item(*parts_->phone_notes,
                                UiStateText{fmt::format("keyboard.show={};keyboard.seq={}", showing ? 1 : 0, seq)});
        }
      }
    }
    shared_->mode_on.store(false);
    log_.line("mando como ratón: reloj parado (fin de la conexión)");
    // Runs on this thread after the last tick, so the state needs no lock, and the destructor's
    // join returns only once it is done.
    pad_mouse_finish(state, o_.hooks);
  }

  std::shared_ptr<PadMouseShared> shared_;
  Source source_;
  std::optional<DeviceParts> parts_;
  PadMouseClockOptions o_;
  core::Log log_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PadMouseClock> start_pad_mouse_loop(std::shared_ptr<PadMouseShared> shared,
                                                    PadMouseClockOptions options, core::Log log) {
  return std::make_unique<ClockThread>(std::move(shared), Source::PhoneGamepad, std::nullopt, std::move(options),
                                       std::move(log));
}

std::unique_ptr<PadMouseClock> start_pad_mouse_clock(std::shared_ptr<PadMouseShared> shared, DeviceParts parts,
                                                     PadMouseClockOptions options) {
  // Copied first because parts is moved in the same call that passes the log, and the order in
  // which arguments are evaluated is not fixed.
  auto log = parts.log;
  return std::make_unique<ClockThread>(std::move(shared), Source::UsbController, std::move(parts), std::move(options),
                                       std::move(log));
}

}  // namespace larkspool::client_vh
