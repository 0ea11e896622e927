// The phone as the PC's mouse and keyboard: its pointer and key events (link message 0x50) pass
// the user's switches, become the injector's records, are checked for lateness, merged when they
// are relative moves, and injected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client-vh/attachment/phone_devices.h"
#include "client-vh/link/server_records.h"
#include "core/log/log_sink.h"
#include "core/settings/settings_store.h"
#include "stream-contract/input_event.h"
#include "stream-input/held_input.h"
#include "stream-input/injector.h"
#include "stream-input/key_repeat.h"

namespace larkspool::client_vh {

namespace input_enable {
constexpr std::uint32_t mouse = 1u << 0;
constexpr std::uint32_t keyboard = 1u << 8;
constexpr std::uint32_t gamepad = 1u << 16;
}  // namespace input_enable

// The last reading of the switches, kept 2 s so a settings change reaches the input soon but the
// file is not read for every event.
class InputFlagsCache {
 public:
  using Clock = std::chrono::steady_clock;
  std::uint32_t flags(Clock::time_point now, const std::function<core::UserSettings()>& load);

 private:
  std::mutex mutex_;
  std::optional<std::pair<Clock::time_point, std::uint32_t>> reading_;
};

// The switches (host_input_mouse, host_input_keyboard, host_input_gamepad) as `settings` holds
// them, through a cache of the function's own.
std::function<std::uint32_t()> input_enable_flags(std::shared_ptr<core::SettingsStore> settings);

struct PhoneInput {
  stream_contract::InputEvent event;
  std::uint32_t stamp = 0;
  std::uint16_t seq = 0;
};

// None when the event is not pointer or key input, or the switches do not allow it.
std::optional<PhoneInput> phone_event_to_input(const PhoneEvent& event, std::uint32_t flags);

struct InputQueue {
  std::vector<stream_contract::InputEvent> events;
  std::optional<std::pair<std::int32_t, std::int32_t>> pending_move;
  std::optional<std::uint16_t> newest_seq;
};

constexpr std::int32_t phone_input_late_seq = 250;

// Queues the input (merging relative moves); false when it is more than 250 behind the newest.
bool input_event_on_time(InputQueue& queue, const PhoneInput& input);
// Everything queued, in order, to `inject`; the queue is left empty.
void flush_input_events(InputQueue& queue, const std::function<void(const stream_contract::InputEvent&)>& inject);

// How the phone's input reaches the system.
struct PhoneInputOptions {
  std::function<std::uint32_t()> flags;  // none: every switch on
  // The program's injector, which outlives the handler; null: nothing reaches the system.
  stream_input::InputInjector* injector = nullptr;
  std::function<void(const stream_contract::InputEvent&)> inject;  // in the injector's place
  stream_input::KeyRepeatOptions key_repeat;                       // its `inject` empty: the handler's
};

// One per receiver (the session loop's devices, the pump's), used from its task. It has its own
// key-repeat thread; when it goes, keys and buttons the phone still holds are released.
class PhoneInputHandler {
 public:
  // The key-repeat thread's panic is logged to `log`.
  PhoneInputHandler(PhoneInputOptions options, core::Log log);
  ~PhoneInputHandler();
  PhoneInputHandler(const PhoneInputHandler&) = delete;
  PhoneInputHandler& operator=(const PhoneInputHandler&) = delete;

  PhoneInputOutcome handle(const PhoneEvent& event);

 private:
  PhoneInputOptions o_;
  InputQueue queue_;
  stream_input::HeldInput held_;
  std::unique_ptr<stream_input::KeyRepeat> repeat_;
};

}  // namespace larkspool::client_vh
