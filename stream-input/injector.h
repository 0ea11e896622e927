// The one injector every producer of input goes through: the phone's pointer and keys, the pad
// used as a mouse and the streaming clients. It turns an InputEvent into the X server's verbs and
// the touch screen's and pen's frames, and keeps what those need between calls: the parts of a
// wheel notch, the touch contacts and the pen's last state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/input/input.h"
#include "stream-contract/input_event.h"

namespace larkspool::stream_input {

struct TouchContact {
  std::int32_t id = 0;  // the producer's numbering
  std::int32_t x = 0, y = 0;
  std::uint16_t pressure = 0;
  std::uint16_t orientation = 0xFFFF;  // 0xFFFF: none
  std::uint16_t major = 0, minor = 0;  // the contact ellipse's axes; 0: not given
  std::uint32_t slot = 0;              // 0..9, the touch screen's slot
  std::uint8_t state = 0;              // 1 down, 2 up, 3 update, 4 cancelled, else the action code
  bool operator==(const TouchContact&) const = default;
};

// Touch and pen actions (one code set for both).
namespace pointer_action {
constexpr std::uint8_t hover = 0;
constexpr std::uint8_t down = 1;
constexpr std::uint8_t up = 2;
constexpr std::uint8_t move = 3;
constexpr std::uint8_t cancel = 4;
constexpr std::uint8_t leave = 5;
constexpr std::uint8_t cancel_all = 6;
constexpr std::uint8_t buttons_only = 7;
}  // namespace pointer_action

constexpr std::size_t max_touch_contacts = 10;

// One wheel notch in the events' wheel amounts.
constexpr std::int32_t wheel_notch = 120;

// The system's input facility as the injector reaches it (each opened on first use); one left empty
// opens nothing, so a touch or pen device is made only where the uinput device is named.
struct InjectionBackends {
  std::function<core::Result<std::unique_ptr<platform::Input>>()> open_input = [] { return platform::open_input(); };
  std::function<core::Result<std::unique_ptr<platform::TouchDevice>>(std::uint32_t, platform::ScreenArea)> open_touch;
  std::function<core::Result<std::unique_ptr<platform::PenDevice>>(platform::ScreenArea)> open_pen;
};

// The system's facility on the X display named `x_display` (empty: the one DISPLAY names), with the
// touch screen and the pen made on the device node `uinput` (the platform options' uinput).
InjectionBackends system_injection_backends(std::string x_display, std::filesystem::path uinput);

// The program has one, made by its start and handed by reference to every producer of input; what
// it keeps (the opened facility, the fingers down, the pen's state) is the system's, so a second
// one would only fight the first. Every member is safe from any thread.
class InputInjector {
 public:
  explicit InputInjector(InjectionBackends backends = {});
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Injects one event; failures stay inside.
  void inject(const stream_contract::InputEvent& event);
  // One frame of touch contacts; false when nothing could be sent.
  bool inject_touch(const std::vector<TouchContact>& contacts);
  // One pen sample with the fields of a pen event.
  void inject_pen(std::uint8_t action, bool eraser, std::uint8_t buttons, std::int32_t x, std::int32_t y,
                  std::uint16_t pressure, std::uint16_t rotation, std::uint8_t tilt);
  // The end of a streaming session: every finger lifted, the pen taken out of range.
  void release_all_contacts();

  // Settled once, on first use: whether touch injection and the pen exist.
  bool touch_injection_ready();
  bool pen_device_available();

  // The input facility, opened on first use (a failed open is tried again a second later); null
  // when it cannot be.
  std::shared_ptr<platform::Input> input();

 private:
  std::shared_ptr<platform::TouchDevice> touch_device();
  std::shared_ptr<platform::PenDevice> pen_device();
  template <class Device, class Open>
  std::shared_ptr<Device> device_once(std::optional<std::shared_ptr<Device>>& slot, Open open);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace larkspool::stream_input
