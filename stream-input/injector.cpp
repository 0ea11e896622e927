// The injector: InputEvent to the X server's verbs, the touch table and the pen state.
#include "stream-input/injector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "stream-input/x_keys.h"

namespace larkspool::stream_input {

using namespace platform;

namespace {

// Turns input events into calls on three lazily opened facilities: the X input, a touch device and
// a pen device. Pointer, wheel, key and text events go through deliver; touch events update a
// contact table whose copy is sent as a frame; pen events become one sample each. What must last
// between events sits in State, with separate mutexes for the opened facilities, the wheel
// remainders, the contacts and the pen. These mutexes are not recursive, so a method that takes
// one must not be called with it held.
struct PenState {
  std::int32_t x = 0, y = 0;
  std::uint8_t buttons = 0;
  bool in_range = false, in_contact = false;
};

// The parts of a notch the wheels have turned and not yet clicked.
struct WheelTurn {
  std::int32_t vertical = 0, horizontal = 0;
};

// Whole notches click; parts of a notch wait for the rest.
std::int32_t notches(std::int32_t amount, std::int32_t& remainder) {
  // Division truncates toward zero and the remainder keeps its sign, so both directions work
  // alike: 50 then 80 makes 130, which is one step with 10 kept; -130 is one step back with -10
  // kept.
  remainder += amount;
  std::int32_t steps = remainder / wheel_notch;
  remainder -= steps * wheel_notch;
  return steps;
}

// A pixel of the area, the nearest to one outside it.
std::int32_t inside(std::int32_t coordinate, std::int32_t origin, std::int32_t size) {
  // The sum is done in 64 bits so origin plus size cannot overflow, and a size of 0 counts as 1 so
  // the upper bound never falls below the lower.
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(coordinate, origin, std::int64_t(origin) + std::max(size, 1) - 1));
}

// The pixel a 0..65535 place across the whole area stands for.
std::int32_t scaled(std::uint16_t place, std::int32_t origin, std::int32_t size) {
  std::int64_t span = std::max(size, 2) - 1;
  // Adding 32767 rounds to the nearest pixel. With a width of 1920, place 65535 gives 1919 and
  // 32768 gives 960. The final min keeps a size of 1 or less on pixel 0.
  std::int64_t pixel = std::min<std::int64_t>((std::int64_t(place) * span + 32767) / 65535, std::max(size, 1) - 1);
  return static_cast<std::int32_t>(origin + pixel);
}

// The client's button index to X's button numbers: left, right, middle, back, forward.
constexpr unsigned int x_buttons[] = {x_button::left, x_button::right, x_button::middle, x_button::back,
                                      x_button::forward};

// A key by the first of its names the server has, else by its keysym.
bool press_key(Input& input, std::uint16_t virtual_key, bool down) {
  XKey key = x_key(virtual_key);
  std::string_view names = key.names;
  while (!names.empty()) {
    auto space = names.find(' ');
    // Names are separated by spaces and tried in order. The first with a keycode decides the
    // result, even if pressing it fails; the keysym is used only when no name has one.
    if (std::uint8_t code = input.keycode_named(names.substr(0, space)); code != 0) return input.key(code, down);
    names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
  }
  return key.keysym != 0 && input.keysym(key.keysym, down);
}

// A Unicode scalar value: no surrogate half, nothing past the last plane.
bool scalar_value(std::uint32_t scalar) { return scalar <= 0x10FFFF && (scalar < 0xD800 || scalar > 0xDFFF); }

// One event of kinds 0 to 6 as the X server's verbs.
void deliver(Input& input, const stream_contract::InputEvent& e, std::mutex& wheel_mutex, WheelTurn& wheel) {
  switch (e.kind()) {
    case stream_contract::InputEvent::RelativeMove: (void)input.move_by(e.i32(4), e.i32(8)); break;
    case stream_contract::InputEvent::AbsoluteScaled: {
      auto area = input.screen();
      (void)input.move_to(scaled(e.u16(2), area.left, area.width), scaled(e.u16(4), area.top, area.height));
      break;
    }
    case stream_contract::InputEvent::AbsolutePixels: {
      auto area = input.screen();
      (void)input.move_to(inside(e.i32(4), area.left, area.width), inside(e.i32(8), area.top, area.height));
      break;
    }
    case stream_contract::InputEvent::MouseButton:
      // The index comes from the event, so it is checked against the table before use; a button
      // past the fifth is ignored.
      if (e.u8(1) < std::size(x_buttons)) (void)input.button(x_buttons[e.u8(1)], e.u8(2) != 0);
      break;
    case stream_contract::InputEvent::Wheel: {
      std::int32_t vertical = 0, horizontal = 0;
      {
        // The lock covers only the remainders shared between producers, not the call to the X
        // server.
        std::lock_guard lock(wheel_mutex);
        vertical = notches(e.i16(2), wheel.vertical);
        horizontal = notches(e.i16(4), wheel.horizontal);
      }
      if (vertical != 0 || horizontal != 0) (void)input.scroll(vertical, horizontal);
      break;
    }
    case stream_contract::InputEvent::Key: (void)press_key(input, e.u16(2), e.u8(1) != 0); break;
    case stream_contract::InputEvent::Character:
      // A value that is no Unicode scalar, such as 0xD800, is dropped instead of being sent as
      // text.
      if (scalar_value(e.u32(4))) {
        char32_t scalar = e.u32(4);
        (void)input.text(std::u32string_view(&scalar, 1));
      }
      break;
    default: break;
  }
}

TouchFinger touch_finger(const TouchContact& c) {
  TouchFinger f;
  f.slot = c.slot;
  switch (c.state) {
    case 1: f.phase = FingerPhase::Lands; break;
    case 2: f.phase = FingerPhase::Lifts; break;
    case 4:
    case 6: f.phase = FingerPhase::Cancelled; break;
    // State 3 lands here: a finger that is still down.
    default: f.phase = FingerPhase::Moves;
  }
  f.x = c.x;
  f.y = c.y;
  // Zero leaves the pressure unset rather than reporting a press of no force; higher values are
  // capped at 1024.
  if (c.pressure != 0) f.pressure = std::min<std::uint32_t>(c.pressure, 1024);
  // The contact's ellipse, its minor axis as long as the major one when not given.
  if (c.major != 0) f.size = ContactSize{c.minor != 0 ? c.minor : c.major, c.major};
  // Headings wrap into 0..359, so 450 becomes 90; 0xFFFF leaves the heading unset.
  if (c.orientation != 0xFFFF) f.heading = c.orientation % 360u;
  return f;
}

std::int32_t tilt_degrees(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);  // halves away from zero
  // Clamped before the cast, because converting a double outside the integer's range is undefined;
  // the NaN check above is there for the same reason.
  return static_cast<std::int32_t>(std::clamp(rounded, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

struct InputInjector::State {
  std::mutex mutex;  // the opened facilities
  InjectionBackends backends;
  std::shared_ptr<Input> input;
  std::chrono::steady_clock::time_point next_open_attempt{};
  // An empty optional means not tried yet; one holding null means tried and unavailable.
  std::optional<std::shared_ptr<TouchDevice>> touch;  // settled once: null when unavailable
  std::optional<std::shared_ptr<PenDevice>> pen;

  std::mutex wheel_mutex;
  WheelTurn wheel;

  std::mutex touch_mutex;
  std::vector<TouchContact> contacts;
  std::mutex pen_mutex;  // held across the pen's injection
  PenState pen_state;
};

InjectionBackends system_injection_backends(std::string x_display, std::filesystem::path uinput) {
  InjectionBackends backends;
  // The factories only capture their arguments here; nothing is opened until the injector first
  // needs it.
  backends.open_input = [x_display = std::move(x_display)] { return platform::open_input(x_display); };
  backends.open_touch = [uinput](std::uint32_t contacts, ScreenArea area) {
    return platform::open_touch_device(uinput, contacts, area);
  };
  backends.open_pen = [uinput](ScreenArea area) { return platform::open_pen_device(uinput, area); };
  return backends;
}

InputInjector::InputInjector(InjectionBackends backends) : state_(std::make_unique<State>()) {
  state_->backends = std::move(backends);
}

InputInjector::~InputInjector() = default;

std::shared_ptr<Input> InputInjector::input() {
  auto& in = *state_;
  // Held across the open, so threads arriving together wait and share one facility instead of
  // opening several.
  std::lock_guard lock(in.mutex);
  if (in.input) return in.input;
  // A display that is not there is asked for again a second later, not on every event.
  auto now = std::chrono::steady_clock::now();
  if (now < in.next_open_attempt || !in.backends.open_input) return nullptr;
  auto opened = in.backends.open_input();
  if (!opened) {
    in.next_open_attempt = now + std::chrono::seconds(1);
    return nullptr;
  }
  in.input = std::shared_ptr<Input>(std::move(*opened));
  return in.input;
}

namespace {

// The screen the touch screen and the pen cover; empty without a display.
ScreenArea touch_area(InputInjector& injector) {
  auto input = injector.input();
  return input ? input->screen() : ScreenArea{};
}

}  // namespace

// Opens a device once, with the screen's size read outside the lock (an X round trip); a device
// that cannot open is settled as null so it is not tried again.
template <class Device, class Open>
std::shared_ptr<Device> InputInjector::device_once(std::optional<std::shared_ptr<Device>>& slot, Open open) {
  auto& in = *state_;
  {
    std::lock_guard lock(in.mutex);
    if (slot) return *slot;
  }
  // This must run without the lock: touch_area calls input(), which takes the same mutex.
  auto area = touch_area(*this);
  std::lock_guard lock(in.mutex);
  // Checked again because another thread may have settled the slot while the area was being read;
  // the first to get here opens the device and the others take its result.
  if (!slot) {
    core::Result<std::unique_ptr<Device>> opened = open(area);
    slot = opened ? std::shared_ptr<Device>(std::move(*opened)) : nullptr;
  }
  return *slot;
}

std::shared_ptr<TouchDevice> InputInjector::touch_device() {
  auto& open = state_->backends.open_touch;
  return device_once(state_->touch, [&](ScreenArea area) -> core::Result<std::unique_ptr<TouchDevice>> {
    // With no factory the device is null, and device_once settles the slot on that.
    if (!open) return nullptr;
    return open(max_touch_contacts, area);
  });
}

std::shared_ptr<PenDevice> InputInjector::pen_device() {
  auto& open = state_->backends.open_pen;
  return device_once(state_->pen, [&](ScreenArea area) -> core::Result<std::unique_ptr<PenDevice>> {
    if (!open) return nullptr;
    return open(area);
  });
}

bool InputInjector::touch_injection_ready() { return touch_device() != nullptr; }
bool InputInjector::pen_device_available() { return pen_device() != nullptr; }

void InputInjector::inject(const stream_contract::InputEvent& event) {
  switch (event.kind()) {
    case stream_contract::InputEvent::Touch: {
      // Without a touch device the contact table is left alone, so no fingers pile up in it.
      if (!touch_injection_ready()) return;
      std::vector<TouchContact> frame;
      {
        auto& in = *state_;
        std::lock_guard lock(in.touch_mutex);
        auto& table = in.contacts;
        std::uint8_t action = event.u8(1);
        auto id = static_cast<std::int32_t>(event.u32(4));
        if (action == pointer_action::hover || action == pointer_action::leave ||
            action == pointer_action::buttons_only)
          return;
        if (action == pointer_action::cancel_all) {
          // Empties the table and keeps the old contacts as the frame, each marked cancelled. If
          // no finger was down the frame is empty and inject_touch sends nothing.
          frame = std::exchange(table, {});
          for (auto& contact : frame) contact.state = 4;
        } else {
          auto found = std::find_if(table.begin(), table.end(), [id](const TouchContact& c) { return c.id == id; });
          auto fill = [&](TouchContact& c) {
            c.id = id;
            c.x = event.i32(8);
            c.y = event.i32(12);
            c.pressure = event.u16(16);
            c.orientation = event.u16(18);
            c.major = event.u16(20);
            c.minor = event.u16(22);
          };
          if (found != table.end()) {
            fill(*found);
            // A second down for a finger already in the table becomes an update, so it does not
            // land twice.
            found->state = action == pointer_action::down ? 3 : action;
          } else if (action == pointer_action::down) {
            // Takes the lowest free slot: with 0 and 2 in use, the new finger gets 1. A contact
            // keeps its slot until it is erased.
            std::uint32_t slot = 0;
            while (slot < max_touch_contacts &&
                   std::any_of(table.begin(), table.end(), [slot](const TouchContact& c) { return c.slot == slot; }))
              ++slot;
            if (slot == max_touch_contacts) return;  // every finger slot is taken
            TouchContact contact;
            fill(contact);
            contact.slot = slot;
            contact.state = 1;
            table.push_back(contact);
          } else {
            // A move, lift or cancel for an id that is not in the table has no finger to act on.
            return;
          }
          frame = table;
          // The table still holds each finger's last state, such as 1 from landing. In the copy
          // the fingers this event is not about become updates, so they do not land again.
          for (auto& contact : frame)
            if (contact.id != id) contact.state = 3;
          // Lifted and cancelled contacts go only after the copy is made, so the frame still
          // reports their end while their slots become free.
          std::erase_if(table, [](const TouchContact& c) { return c.state == 2 || (c.state >= 4 && c.state <= 6); });
        }
      }
      inject_touch(frame);
      return;
    }
    case stream_contract::InputEvent::Pen:
      inject_pen(event.u8(3), event.u8(4) != 0, event.u8(1), event.i32(12), event.i32(16), event.u16(6), event.u16(8),
                 event.u8(2));
      return;
    default: break;
  }
  // Checked before input() so that an unknown kind does not open the display.
  if (event.kind() > stream_contract::InputEvent::Character) return;
  auto input = this->input();
  if (!input) return;
  deliver(*input, event, state_->wheel_mutex, state_->wheel);
}

// Sends the contacts as given and does not record them in the table; inject and
// release_all_contacts do that bookkeeping themselves.
bool InputInjector::inject_touch(const std::vector<TouchContact>& contacts) {
  if (contacts.empty()) return false;
  auto device = touch_device();
  if (!device) return false;
  std::vector<TouchFinger> fingers;
  fingers.reserve(contacts.size());
  for (const auto& contact : contacts) fingers.push_back(touch_finger(contact));
  return device->inject(fingers);
}

void InputInjector::inject_pen(std::uint8_t action, bool eraser, std::uint8_t buttons, std::int32_t x, std::int32_t y,
                               std::uint16_t pressure, std::uint16_t rotation, std::uint8_t tilt) {
  auto device = pen_device();
  if (!device) return;
  auto& in = *state_;
  // Held until the state is stored, so samples from different threads reach the device one at a
  // time and pen_state matches the last accepted one.
  std::lock_guard lock(in.pen_mutex);
  PenSample p;
  bool in_range = false, in_contact = false;
  switch (action) {
    case pointer_action::hover:
    case pointer_action::up: in_range = true; break;
    case pointer_action::down:
    case pointer_action::move: in_range = in_contact = true; break;
    case pointer_action::buttons_only:
      // A button change says nothing about position in range or contact, so both carry over from
      // the last accepted sample.
      in_range = in.pen_state.in_range;
      in_contact = in.pen_state.in_contact;
      break;
    default: break;  // cancel, leave, cancel all and the unknown: out of range
  }
  p.in_range = in_range;
  p.touching = in_contact;
  p.stylus = (buttons & 1) != 0;
  p.stylus2 = (buttons & 2) != 0;
  p.eraser = eraser;
  // 255 means no tilt was given. Otherwise the lean and its direction are split into two axes:
  // tilt 45 at rotation 90 gives tilt_x 45 and tilt_y 0, and at rotation 45 gives 35 on both. The
  // lean stops at 89 because the tangent grows without bound toward 90.
  if (tilt != 255) {
    constexpr double pi = 3.14159265358979323846;
    double t = std::min<int>(tilt, 89) * pi / 180.0;
    double a = (rotation == 0xFFFF ? 0 : rotation % 360) * pi / 180.0;
    p.tilt_x = tilt_degrees(std::atan(std::sin(a) * std::tan(t)) * 180.0 / pi);
    p.tilt_y = tilt_degrees(std::atan(std::cos(a) * std::tan(t)) * 180.0 / pi);
  }
  if (pressure != 0) p.pressure = std::min<std::uint32_t>(pressure, 1024);
  p.x = x;
  p.y = y;
  if (!device->inject(p)) return;  // a refused sample leaves the state as it was
  in.pen_state = PenState{x, y, buttons, in_range, in_contact};
}

void InputInjector::release_all_contacts() {
  auto& in = *state_;
  std::vector<TouchContact> taken;
  {
    std::lock_guard lock(in.touch_mutex);
    // Taken out under the lock and sent after it, so later touch events start from an empty table.
    taken = std::exchange(in.contacts, {});
  }
  for (auto& contact : taken) contact.state = 4;
  if (!taken.empty()) inject_touch(taken);
  PenState last;
  {
    std::lock_guard lock(in.pen_mutex);
    last = in.pen_state;
  }
  // The lock above is already released, since inject_pen takes it again. The leave goes out at the
  // pen's last place, with no pressure, rotation or tilt.
  if (last.in_range || last.in_contact) inject_pen(pointer_action::leave, false, 0, last.x, last.y, 0, 0xFFFF, 255);
  std::lock_guard lock(in.pen_mutex);
  // Reset even when the device refused the leave, so a later buttons-only event does not inherit
  // this session's range or contact.
  in.pen_state = PenState{};
}

}  // namespace larkspool::stream_input
