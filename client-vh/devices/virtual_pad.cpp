// The phone's touch gamepad on the virtual pad bus.
#include "client-vh/devices/virtual_pad.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "client-vh/devices/vibration_listener.h"
#include "client-vh/link/phone_notes.h"
#include "core/locked.h"
#include "core/log/log.h"
#include "core/log/panic.h"
#include "platform/process/thread.h"

namespace larkspool::client_vh {

namespace {

// Presents the phone's touch gamepad to the system as an Xbox 360 or DualShock 4 pad.
// PadSlot::present() takes each phone state, plugs a pad in when there is none, feeds the
// pad-as-mouse record, submits the report and refreshes the view sent to the window. A watchdog
// thread withdraws the pad when states stop coming, and the next state plugs it in again. The two
// threads share the pad, the time of the last input and the stop flag, each behind a lock, and the
// destructor stops the watchdog before it drops the pad.
constexpr std::uint16_t x360_vendor = 0x045E, x360_product = 0x028E;
constexpr std::uint16_t ds4_vendor = 0x054C, ds4_product = 0x05C4;
// The shortest gap between two pad frames to the window, about 30 a second.
constexpr auto frame_interval = std::chrono::milliseconds(33);

struct BitMap {
  std::uint16_t from, to;
};

// From the phone's button word to the one used by the window's view and the pad-as-mouse. 0x1001
// becomes 0x0110: 0x1000 gives 0x0010 and 0x0001 gives 0x0100. Bits without a row are dropped.
constexpr std::array<BitMap, 14> gip_map{{{0x1000, 0x0010},
                                          {0x2000, 0x0020},
                                          {0x4000, 0x0040},
                                          {0x8000, 0x0080},
                                          {0x0001, 0x0100},
                                          {0x0002, 0x0200},
                                          {0x0004, 0x0400},
                                          {0x0008, 0x0800},
                                          {0x0100, 0x1000},
                                          {0x0200, 0x2000},
                                          {0x0040, 0x4000},
                                          {0x0080, 0x8000},
                                          {0x0010, 0x0004},
                                          {0x0020, 0x0008}}};

// The four direction bits 0x0001 to 0x0008 have no row here, because ds4_hat() turns them into one
// hat value.
constexpr std::array<BitMap, 10> ds4_map{{{0x4000, 0x0010},
                                          {0x1000, 0x0020},
                                          {0x2000, 0x0040},
                                          {0x8000, 0x0080},
                                          {0x0100, 0x0100},
                                          {0x0200, 0x0200},
                                          {0x0020, 0x1000},
                                          {0x0010, 0x2000},
                                          {0x0040, 0x4000},
                                          {0x0080, 0x8000}}};

std::uint16_t map_bits(std::uint16_t word, const auto& table) {
  std::uint16_t out = 0;
  for (const auto& m : table)
    if ((word & m.from) != 0) out |= m.to;
  return out;
}

// Opposite directions cancel out. Up and right (0x0001 and 0x0008) give v = -1 and h = 1, so hat
// 1; nothing pressed, or up with down, gives 8, the centre.
std::uint8_t ds4_hat(std::uint16_t buttons) {
  int v = ((buttons & 0x0002) != 0) - ((buttons & 0x0001) != 0);
  int h = ((buttons & 0x0008) != 0) - ((buttons & 0x0004) != 0);
  // Rows v = -1, 0, 1; columns h = -1, 0, 1.
  constexpr std::uint8_t hats[3][3] = {{7, 0, 1}, {6, 8, 2}, {5, 4, 3}};
  return hats[v + 1][h + 1];
}

// Goes through unsigned so that the shift brings in zeros: -32768 gives 0x80, 0 gives 0x00 and
// 32767 gives 0x7F.
std::uint8_t high_byte(std::int16_t value) { return static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8); }

// Returns after the period or as soon as `running` is false, without telling which, so the caller
// has to look at the flag again. `running` must be guarded by the mutex of `lock`.
void wait_or_stop(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, const bool& running,
                  std::chrono::milliseconds period) {
  wake.wait_for(lock, period, [&] { return !running; });
}

}  // namespace

std::string virtual_pad_error_text(const VirtualPadError& error, std::string_view bus_name) {
  if (error.kind == VirtualPadError::BusMissing)
    return fmt::format(
        "{} — hace falta poder escribir en /dev/uinput: una vez, «sudo modprobe uinput» y la regla de "
        "udev del README (grupo input)",
        error.detail);
  return fmt::format("{} no aceptó el mando ({})", bus_name, error.detail);
}

std::uint16_t gip_buttons(std::uint16_t xusb) { return map_bits(xusb, gip_map); }

platform::XusbReport xusb_report(const PhonePadState& s) {
  return {s.buttons, s.left_trigger, s.right_trigger, s.left_x, s.left_y, s.right_x, s.right_y};
}

platform::Ds4Report ds4_report(const PhonePadState& s) {
  platform::Ds4Report r;
  // Moves the signed axis to 0..255: -32768 gives 0x00, 0 gives 0x80 and 32767 gives 0xFF. The
  // vertical axes use 0x7F instead, which also turns them round: 32767 gives 0x00, 0 gives 0x7F
  // and -32768 gives 0xFF.
  r.thumb_lx = high_byte(s.left_x) ^ 0x80;
  r.thumb_ly = high_byte(s.left_y) ^ 0x7F;
  r.thumb_rx = high_byte(s.right_x) ^ 0x80;
  r.thumb_ry = high_byte(s.right_y) ^ 0x7F;
  // The hat is at most 8 and fills the low four bits, while the table's results start at 0x0010,
  // so the two cannot collide.
  r.buttons = static_cast<std::uint16_t>(ds4_hat(s.buttons) | map_bits(s.buttons, ds4_map));
  // This pad reports each trigger twice, as a button bit and as an amount; any pull above zero
  // sets the bit.
  if (s.left_trigger != 0) r.buttons |= 0x0400;
  if (s.right_trigger != 0) r.buttons |= 0x0800;
  r.special = static_cast<std::uint8_t>(((s.buttons & xusb_button::guide) != 0 ? 0x01 : 0) |
                                        ((s.buttons & xusb_button::touchpad) != 0 ? 0x02 : 0));
  r.trigger_l = s.left_trigger;
  r.trigger_r = s.right_trigger;
  return r;
}

// A refused report is dropped without a retry, as each state is complete and the next one replaces
// it.
void submit_pad_report(VirtualPad& pad, const PhonePadState& state) {
  if (!pad.target) return;
  if (pad.kind == platform::PadKind::Xbox360) {
    (void)pad.target->submit(xusb_report(state));
  } else {
    (void)pad.target->submit(ds4_report(state));
  }
}

PadSlot::PadSlot(DeviceParts parts, PadOptions options) : parts_(std::move(parts)), o_(std::move(options)) {}

PadSlot::~PadSlot() {
  // Tells the pad-as-mouse loop to end; the loop shares this record and is not joined here.
  if (mouse_) mouse_->running.store(false);
  {
    // Set under the mutex so that the watchdog cannot check the flag, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(shared_->stop_mutex);
    shared_->running = false;
  }
  shared_->stop_wake.notify_all();
  // Joined before the pad is dropped, so the watchdog is no longer using the slot by then.
  if (watchdog_.joinable()) watchdog_.join();
  shared_->pad.with([](std::optional<VirtualPad>& pad) { pad.reset(); });
}

bool PadSlot::has_pad() { return core::slot_has_value(shared_->pad); }

std::optional<std::string> PadSlot::present(const PhonePadState& state) {
  // One failed plug is final for this slot: later states are ignored, so the same error is not
  // logged for each of them.
  if (failed_) return std::nullopt;
  auto now = o_.clock->now();
  // Set before plugging. After a silence the old time would still be past the limit, and the
  // watchdog could withdraw the new pad at once.
  shared_->last_input.set(now);
  std::optional<std::string> text;
  // A lock that cannot be entered counts as no pad.
  bool present = shared_->pad.with([](std::optional<VirtualPad>& pad) { return pad.has_value(); }).value_or(false);
  if (!present) {
    text = plug();
    if (failed_) return text;
  }

  // Taken from the state as the phone sent it, before back_and_guide() changes the buttons, so the
  // pad-as-mouse sees Back while it is held.
  PadSnapshot snapshot{gip_buttons(state.buttons),
                       state.left_x,
                       state.left_y,
                       state.right_x,
                       state.right_y,
                       static_cast<std::uint8_t>((state.buttons & xusb_button::touchpad) != 0 ? 1 : 0)};
  bool mouse_on = false;
  if (mouse_) {
    store_pad_state(*mouse_, snapshot);
    mouse_on = mouse_->mode_on.load();
  }

  bool tap = false;
  PhonePadState report = state;
  // Runs in mouse mode too, so the timing of a Back press stays right when the mode changes
  // midway.
  report.buttons = back_and_guide(state.buttons, now, tap);
  shared_->pad.with([&](std::optional<VirtualPad>& pad) {
    // The watchdog may have taken the pad since the check above.
    if (!pad) return;
    // While the pad acts as a mouse, the system gets a pad at rest, so a button held when the mode
    // came on does not stay pressed in the game.
    if (mouse_on) {
      (void)(pad->kind == platform::PadKind::Xbox360 ? pad->target->submit(platform::XusbReport{})
                                                     : pad->target->submit(platform::Ds4Report{}));
      return;
    }
    // A short Back press is known only at its release, so press and release go out now as two
    // reports in a row.
    if (tap) {
      PhonePadState with_back = report;
      with_back.buttons |= xusb_button::back;
      submit_pad_report(*pad, with_back);
    }
    submit_pad_report(*pad, report);
  });

  // The view gets the untouched state, so the window shows Back as held although the pad does not
  // report it.
  update_view(state);
  publish_frame(now);
  return text;
}

std::optional<std::string> PadSlot::plug() {
  std::uint32_t kind_setting = o_.pad_kind ? o_.pad_kind() : parts_.settings->load().host_pad_kind;
  // Only 1 selects the DualShock 4; any other value gives the Xbox 360 pad.
  auto kind = kind_setting == 1 ? platform::PadKind::DualShock4 : platform::PadKind::Xbox360;
  std::string bus_name = o_.bus_name;
  // Takes `bus_name` by reference, so a failure after the bus is open names the bus by its own
  // name.
  auto fail_with = [&](VirtualPadError error) {
    failed_ = true;
    return fmt::format("mando del móvil: no se ha podido presentar en el sistema ({}) — {}", bus_name,
                       virtual_pad_error_text(error, bus_name));
  };
  auto bus = o_.open_bus ? o_.open_bus() : platform::open_pad_bus(parts_.places.platform.uinput);
  if (!bus) return fail_with({VirtualPadError::BusMissing, bus.error().detail});
  bus_name = (*bus)->name();
  auto target = kind == platform::PadKind::DualShock4 ? (*bus)->plug(kind, ds4_vendor, ds4_product)
                                                      : (*bus)->plug(kind, x360_vendor, x360_product);
  if (!target) return fail_with({VirtualPadError::PadRefused, target.error().detail});

  std::unique_ptr<VibrationThread> vibration;
  if (kind == platform::PadKind::Xbox360) {
    // A refusal here does not stop the plug: the pad is presented without vibration and the final
    // text says so.
    if (auto motors = setup_vibration_listener(**target)) {
      vibration = start_vibration_listener(
          std::make_unique<VibrationListener>(std::move(*motors), parts_.notes_to_phone, o_.clock, parts_.log));
    }
  }
  // Read before `vibration` is moved into the pad, after which the pointer would be null.
  bool listening = vibration != nullptr;

  VirtualPad pad{kind, std::move(vibration), std::move(*target)};
  bool stored = shared_->pad
                    .with([&](std::optional<VirtualPad>& slot) {
                      slot.reset();  // one found there goes first
                      slot = std::move(pad);
                    })
                    .has_value();
  (void)stored;  // when the lock is poisoned the pad stays here and goes at the end of this call

  // Made once and kept when the pad is withdrawn, so plugging in again does not start a second
  // clock.
  if (!mouse_) {
    mouse_ = std::make_shared<PadMouseShared>();
    if (o_.start_pad_mouse) o_.start_pad_mouse(mouse_);
  }
  // One watchdog serves every pad of this slot. It works on the shared state and copies, not on
  // `this`.
  if (!watchdog_.joinable()) {
    try {
      watchdog_ = std::thread([shared = shared_, notes = parts_.notes_to_phone, log = parts_.log, options = o_] {
        platform::set_current_thread_name("larkspool-pad-watchdog");
        core::run_guarded(log, [&] { watchdog(shared, notes, log, options); });
      });
    } catch (const std::system_error&) {
      // The pad works without it; it just stays until the slot goes.
    }
  }

  bool xbox = kind == platform::PadKind::Xbox360;
  queue_phone_note(*parts_.notes_to_phone, fmt::format("pad.type={}", xbox ? "xbox" : "playstation"), parts_.log);
  const char* note = "";
  if (!xbox) {
    note =
        " (sin vibración: con el mando de PlayStation emulado no hay camino de vuelta; usa el de Xbox si la quieres)";
  } else if (!listening) {
    note = " (sin vibración: el sistema no la deja escuchar)";
  }
  return fmt::format("mando del móvil: presentado en el sistema ({}) como mando de {}{}", bus_name,
                     xbox ? "Xbox" : "PlayStation", note);
}

// Turns the one Back button into two. While it is down nothing is sent until the hold time is
// reached, and from then on Guide is reported until release. Released before that, `tap` is set
// and the caller sends a Back press. The time is looked at only when a state arrives, so a press
// seen in just one state before its release is a tap.
std::uint16_t PadSlot::back_and_guide(std::uint16_t buttons, core::AwaitingClock::time_point now, bool& tap) {
  bool back_down = (buttons & xusb_button::back) != 0;
  // The other bits pass unchanged, so a Guide pressed on the phone itself still gets through.
  std::uint16_t out = buttons & ~xusb_button::back;
  if (back_down) {
    if (!back_pressed_at_) {
      back_pressed_at_ = now;
      long_press_fired_ = false;
    } else if (long_press_fired_) {
      out |= xusb_button::guide;
    } else if (now >= *back_pressed_at_ && now - *back_pressed_at_ >= back_hold_for_guide) {
      long_press_fired_ = true;
      out |= xusb_button::guide;
    }
    return out;
  }
  if (back_pressed_at_) {
    back_pressed_at_.reset();
    // Written only on release; the caller must start it at false.
    tap = !long_press_fired_;
    long_press_fired_ = false;
  }
  return out;
}

void PadSlot::update_view(const PhonePadState& s) {
  // Counts every state, including those whose frame is not published, so the window may see jumps.
  ++view_.n;
  view_.buttons = gip_buttons(s.buttons);
  // Stretches 0..255 to 0..1023, multiplying first to keep precision: 255 gives 1023 and 128 gives
  // 513.
  view_.lt = static_cast<std::uint16_t>(s.left_trigger * 1023 / 255);
  view_.rt = static_cast<std::uint16_t>(s.right_trigger * 1023 / 255);
  view_.lx = s.left_x;
  view_.ly = s.left_y;
  view_.rx = s.right_x;
  view_.ry = s.right_y;
  view_.mode = 2;
  view_.share = (s.buttons & xusb_button::touchpad) != 0;
  view_.guide = (s.buttons & xusb_button::guide) != 0;
}

void PadSlot::publish_frame(core::AwaitingClock::time_point now) {
  if (!parts_.window_shown->load(std::memory_order_relaxed)) return;
  // Frames inside the interval are skipped, not queued; the next one sent carries the view as it
  // is then.
  if (last_frame_at_ && !(now >= *last_frame_at_ && now - *last_frame_at_ >= frame_interval)) return;
  last_frame_at_ = now;
  parts_.events.send(UiEvent{"pad", pad_report_json(view_)});
}

void PadSlot::watchdog(std::shared_ptr<Shared> shared, std::shared_ptr<PhoneNoteQueue> notes, core::Log log,
                       PadOptions options) {
  // Held except while waiting, so the destructor can set the stop flag only during a wait or after
  // this loop has ended.
  std::unique_lock lock(shared->stop_mutex);
  for (;;) {
    wait_or_stop(lock, shared->stop_wake, shared->running, options.watchdog_period);
    if (!shared->running) return;
    // Flattens two cases into one: the lock could not be entered, or no input has come yet.
    auto last = shared->last_input.get().value_or(std::nullopt);
    auto now = options.clock->now();
    if (!last || now < *last || now - *last < pad_silence_limit) continue;
    // Moved out under the lock and destroyed after it, so present() is not kept waiting while the
    // pad is unplugged. The reset() is needed because a moved-from optional still counts as
    // holding a value.
    auto taken = shared->pad.with([](std::optional<VirtualPad>& pad) {
      std::optional<VirtualPad> out = std::move(pad);
      pad.reset();
      return out;
    });
    // The outer value is missing when the lock failed, the inner one when no pad was plugged in;
    // neither is reported to the phone.
    if (!taken || !*taken) continue;
    taken->reset();  // neutral report, unplugged
    log.line("mando del móvil: sin señal; se retira del sistema (se vuelve a poner solo si reaparece)");
    queue_phone_note(*notes, "pad.virtual=0", log);
  }
}

}  // namespace larkspool::client_vh
