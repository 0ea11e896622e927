// The injector: InputEvent to the system's records, the touch table and the pen state.
#include "stream-input/injector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace larkspool::stream_input {

using namespace platform;

namespace {

struct PenState {
  std::int32_t x = 0, y = 0;
  std::uint8_t buttons = 0;
  bool in_range = false, in_contact = false;
};

MouseInput mouse_input(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return MouseInput{dx, dy, data, flags};
}

std::int32_t normalized(std::int32_t coordinate, std::int32_t origin, std::int32_t size) {
  std::int64_t span = std::max(size, 2) - 1;
  std::int64_t offset = std::int64_t(coordinate) - origin;
  std::int64_t c = offset < 0 ? 0 : std::min(offset, span);
  return static_cast<std::int32_t>((c * 65535 + span / 2) / span);
}

bool extended_key(std::uint16_t vk) {
  return (vk >= 0x21 && vk <= 0x28) || vk == 0x2C || vk == 0x2D || vk == 0x2E || vk == 0x5B || vk == 0x5C ||
         vk == 0x5D || vk == 0x6F || vk == 0x90 || vk == 0xA3 || vk == 0xA5;
}

constexpr std::uint32_t absolute_flags = mouse_flag::move | mouse_flag::virtual_desk | mouse_flag::absolute;

TouchPointer touch_pointer(const TouchContact& c) {
  TouchPointer p;
  p.pointer_id = c.slot;
  switch (c.state) {
    case 1: p.pointer_flags = pointer_flag::down | pointer_flag::in_range | pointer_flag::in_contact; break;
    case 2: p.pointer_flags = pointer_flag::up; break;
    case 4:
    case 6: p.pointer_flags = pointer_flag::up | pointer_flag::canceled; break;
    default: p.pointer_flags = pointer_flag::update | pointer_flag::in_range | pointer_flag::in_contact;
  }
  p.x = c.x;
  p.y = c.y;
  if (c.width != 0) p.touch_mask |= touch_mask::contact_area;
  if (c.orientation != 0xFFFF) p.touch_mask |= touch_mask::orientation;
  if (c.pressure != 0) p.touch_mask |= touch_mask::pressure;
  std::int32_t hw = 2, hh = 2;
  if (c.width != 0) {
    hw = std::max<std::int32_t>(c.width / 2, 1);
    hh = std::max<std::int32_t>(std::max(c.width, c.height) / 2, 1);
  }
  p.contact_left = c.x - hw;
  p.contact_top = c.y - hh;
  p.contact_right = c.x + hw;
  p.contact_bottom = c.y + hh;
  p.orientation = c.orientation == 0xFFFF ? 0 : c.orientation % 360;
  p.pressure = std::min<std::uint32_t>(c.pressure, 1024);
  return p;
}

std::int32_t tilt_degrees(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);  // halves away from zero
  return static_cast<std::int32_t>(std::clamp(rounded, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

std::vector<InputRecord> input_records(const stream_contract::InputEvent& e, const VirtualDesktop& desktop) {
  std::vector<InputRecord> records;
  switch (e.kind()) {
    case stream_contract::InputEvent::RelativeMove:
      records.push_back(mouse_input(e.i32(4), e.i32(8), 0, mouse_flag::move));
      break;
    case stream_contract::InputEvent::AbsoluteScaled:
      records.push_back(mouse_input(e.u16(2), e.u16(4), 0, absolute_flags));
      break;
    case stream_contract::InputEvent::AbsolutePixels:
      records.push_back(mouse_input(normalized(e.i32(4), desktop.left, desktop.width),
                                    normalized(e.i32(8), desktop.top, desktop.height), 0, absolute_flags));
      break;
    case stream_contract::InputEvent::MouseButton: {
      struct Flags {
        std::uint32_t pressed, released, data;
      };
      constexpr Flags buttons[] = {{mouse_flag::left_down, mouse_flag::left_up, 0},
                                   {mouse_flag::right_down, mouse_flag::right_up, 0},
                                   {mouse_flag::middle_down, mouse_flag::middle_up, 0},
                                   {mouse_flag::x_down, mouse_flag::x_up, xbutton1},
                                   {mouse_flag::x_down, mouse_flag::x_up, xbutton2}};
      std::uint8_t index = e.u8(1);
      if (index >= std::size(buttons)) break;
      const auto& b = buttons[index];
      records.push_back(mouse_input(0, 0, b.data, e.u8(2) != 0 ? b.pressed : b.released));
      break;
    }
    case stream_contract::InputEvent::Wheel:
      if (e.i16(2) != 0)
        records.push_back(mouse_input(0, 0, static_cast<std::uint32_t>(std::int32_t(e.i16(2))), mouse_flag::wheel));
      if (e.i16(4) != 0)
        records.push_back(mouse_input(0, 0, static_cast<std::uint32_t>(std::int32_t(e.i16(4))), mouse_flag::hwheel));
      break;
    case stream_contract::InputEvent::Key: {
      std::uint16_t vk = e.u16(2);
      std::uint16_t scan = map_virtual_key(vk);
      std::uint32_t up = e.u8(1) != 0 ? 0 : key_flag::key_up;
      if (scan != 0) {
        records.push_back(
            KeyboardInput{0, scan, key_flag::scan_code | up | (extended_key(vk) ? key_flag::extended : 0)});
      } else {
        records.push_back(KeyboardInput{vk, 0, up});
      }
      break;
    }
    case stream_contract::InputEvent::Character: {
      std::uint32_t scalar = e.u32(4);
      std::uint16_t units[2];
      std::size_t count = 0;
      if (scalar > 0xFFFF) {
        scalar -= 0x10000;
        units[count++] = static_cast<std::uint16_t>(0xD800 + ((scalar >> 10) & 0x3FF));
        units[count++] = static_cast<std::uint16_t>(0xDC00 + (scalar & 0x3FF));
      } else {
        units[count++] = static_cast<std::uint16_t>(scalar);
      }
      for (std::size_t i = 0; i < count; ++i) {
        records.push_back(KeyboardInput{0, units[i], key_flag::unicode});
        records.push_back(KeyboardInput{0, units[i], key_flag::unicode | key_flag::key_up});
      }
      break;
    }
    default: break;
  }
  return records;
}

struct InputInjector::State {
  std::mutex mutex;  // the opened facilities
  InjectionBackends backends;
  std::shared_ptr<Input> input;
  std::chrono::steady_clock::time_point next_open_attempt{};
  std::optional<std::shared_ptr<TouchDevice>> touch;  // settled once: null when unavailable
  std::optional<std::shared_ptr<PenDevice>> pen;

  std::mutex touch_mutex;
  std::vector<TouchContact> contacts;
  std::mutex pen_mutex;  // held across the pen's injection
  PenState pen_state;
};

InjectionBackends system_injection_backends(std::string x_display, std::filesystem::path uinput) {
  InjectionBackends backends;
  backends.open_input = [x_display = std::move(x_display)] { return platform::open_input(x_display); };
  backends.open_touch = [uinput](std::uint32_t contacts, VirtualDesktop desktop) {
    return platform::open_touch_device(uinput, contacts, desktop);
  };
  backends.open_pen = [uinput](VirtualDesktop desktop) { return platform::open_pen_device(uinput, desktop); };
  return backends;
}

InputInjector::InputInjector(InjectionBackends backends) : state_(std::make_unique<State>()) {
  state_->backends = std::move(backends);
}

InputInjector::~InputInjector() = default;

std::shared_ptr<Input> InputInjector::input() {
  auto& in = *state_;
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

// The desktop the touch screen and the pen cover; empty without a display.
VirtualDesktop touch_desktop(InputInjector& injector) {
  auto input = injector.input();
  return input ? input->virtual_desktop() : VirtualDesktop{};
}

}  // namespace

// Opens a device once, with the desktop's size read outside the lock (an X round trip); a device
// that cannot open is settled as null so it is not tried again.
template <class Device, class Open>
std::shared_ptr<Device> InputInjector::device_once(std::optional<std::shared_ptr<Device>>& slot, Open open) {
  auto& in = *state_;
  {
    std::lock_guard lock(in.mutex);
    if (slot) return *slot;
  }
  auto desktop = touch_desktop(*this);
  std::lock_guard lock(in.mutex);
  if (!slot) {
    core::Result<std::unique_ptr<Device>> opened = open(desktop);
    slot = opened ? std::shared_ptr<Device>(std::move(*opened)) : nullptr;
  }
  return *slot;
}

std::shared_ptr<TouchDevice> InputInjector::touch_device() {
  auto& open = state_->backends.open_touch;
  return device_once(state_->touch, [&](VirtualDesktop desktop) -> core::Result<std::unique_ptr<TouchDevice>> {
    if (!open) return nullptr;
    return open(max_touch_contacts, desktop);
  });
}

std::shared_ptr<PenDevice> InputInjector::pen_device() {
  auto& open = state_->backends.open_pen;
  return device_once(state_->pen, [&](VirtualDesktop desktop) -> core::Result<std::unique_ptr<PenDevice>> {
    if (!open) return nullptr;
    return open(desktop);
  });
}

bool InputInjector::touch_injection_ready() { return touch_device() != nullptr; }
bool InputInjector::pen_device_available() { return pen_device() != nullptr; }

void InputInjector::inject(const stream_contract::InputEvent& event) {
  switch (event.kind()) {
    case stream_contract::InputEvent::Touch: {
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
            c.width = event.u16(20);
            c.height = event.u16(22);
          };
          if (found != table.end()) {
            fill(*found);
            found->state = action == pointer_action::down ? 3 : action;
          } else if (action == pointer_action::down) {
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
            return;
          }
          frame = table;
          for (auto& contact : frame)
            if (contact.id != id) contact.state = 3;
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
  if (event.kind() > stream_contract::InputEvent::Character) return;
  auto input = this->input();
  if (!input) return;
  VirtualDesktop desktop;
  if (event.kind() == stream_contract::InputEvent::AbsolutePixels) desktop = input->virtual_desktop();
  auto records = input_records(event, desktop);
  if (!records.empty()) (void)input->send_input(records);
}

bool InputInjector::inject_touch(const std::vector<TouchContact>& contacts) {
  if (contacts.empty()) return false;
  auto device = touch_device();
  if (!device) return false;
  std::vector<TouchPointer> pointers;
  pointers.reserve(contacts.size());
  for (const auto& contact : contacts) pointers.push_back(touch_pointer(contact));
  return device->inject(pointers);
}

void InputInjector::inject_pen(std::uint8_t action, bool eraser, std::uint8_t buttons, std::int32_t x, std::int32_t y,
                               std::uint16_t pressure, std::uint16_t rotation, std::uint8_t tilt) {
  auto device = pen_device();
  if (!device) return;
  auto& in = *state_;
  std::lock_guard lock(in.pen_mutex);
  PenPointer p;
  bool in_range = false, in_contact = false;
  switch (action) {
    case pointer_action::hover:
      p.pointer_flags = pointer_flag::update | pointer_flag::in_range;
      in_range = true;
      break;
    case pointer_action::down:
      p.pointer_flags = pointer_flag::down | pointer_flag::in_range | pointer_flag::in_contact;
      in_range = in_contact = true;
      break;
    case pointer_action::up:
      p.pointer_flags = pointer_flag::up | pointer_flag::in_range;
      in_range = true;
      break;
    case pointer_action::move:
      p.pointer_flags = pointer_flag::update | pointer_flag::in_range | pointer_flag::in_contact;
      in_range = in_contact = true;
      break;
    case pointer_action::buttons_only:
      in_range = in.pen_state.in_range;
      in_contact = in.pen_state.in_contact;
      p.pointer_flags = pointer_flag::update | (in_range ? pointer_flag::in_range : 0) |
                        (in_contact ? pointer_flag::in_contact : 0);
      break;
    default:  // cancel, leave, cancel all and the unknown: out of range
      p.pointer_flags = pointer_flag::update;
  }
  if (buttons & 1) {
    p.pointer_flags |= pointer_flag::second_button;
    p.pen_flags |= pen_flag::barrel;
  }
  if (buttons & 2) p.pointer_flags |= pointer_flag::third_button;
  if (eraser) p.pen_flags |= pen_flag::inverted | pen_flag::eraser;
  if (tilt != 255) {
    constexpr double pi = 3.14159265358979323846;
    double t = std::min<int>(tilt, 89) * pi / 180.0;
    double a = (rotation == 0xFFFF ? 0 : rotation % 360) * pi / 180.0;
    p.tilt_x = tilt_degrees(std::atan(std::sin(a) * std::tan(t)) * 180.0 / pi);
    p.tilt_y = tilt_degrees(std::atan(std::cos(a) * std::tan(t)) * 180.0 / pi);
    p.pen_mask |= pen_mask::tilt_x | pen_mask::tilt_y;
  }
  if (pressure != 0) p.pen_mask |= pen_mask::pressure;
  p.x = x;
  p.y = y;
  p.pressure = std::min<std::uint32_t>(pressure, 1024);
  if (!device->inject(p)) return;  // a refused sample leaves the state as it was
  in.pen_state = PenState{x, y, buttons, in_range, in_contact};
}

void InputInjector::release_all_contacts() {
  auto& in = *state_;
  std::vector<TouchContact> taken;
  {
    std::lock_guard lock(in.touch_mutex);
    taken = std::exchange(in.contacts, {});
  }
  for (auto& contact : taken) contact.state = 4;
  if (!taken.empty()) inject_touch(taken);
  PenState last;
  {
    std::lock_guard lock(in.pen_mutex);
    last = in.pen_state;
  }
  if (last.in_range || last.in_contact) inject_pen(pointer_action::leave, false, 0, last.x, last.y, 0, 0xFFFF, 255);
  std::lock_guard lock(in.pen_mutex);
  in.pen_state = PenState{};
}

}  // namespace larkspool::stream_input
