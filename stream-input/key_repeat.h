// The program repeats the last held key itself: 500 ms after the press, then every 40 ms, on a
// thread of its own ("larkspool-key-repeat") that lives as long as its handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/clocks/thread_clock.h"
#include "core/log/log_sink.h"
#include "stream-contract/input_event.h"

namespace larkspool::stream_input {

constexpr auto key_repeat_delay = std::chrono::milliseconds(500);
constexpr auto key_repeat_interval = std::chrono::milliseconds(40);
constexpr auto key_repeat_tick = std::chrono::milliseconds(10);

// How the repeater reaches time and the system.
struct KeyRepeatOptions {
  core::ThreadClock* clock = nullptr;  // null: the steady clock; else kept alive by the caller
  std::function<void(const stream_contract::InputEvent&)> inject;  // the injector's; empty: the repeats go nowhere
};

class KeyRepeat {
 public:
  virtual ~KeyRepeat() = default;  // the thread is stopped and joined
};

// A panic of the thread is logged to `log`.
std::unique_ptr<KeyRepeat> spawn_key_repeat_thread(KeyRepeatOptions options, core::Log log);

// Tells the repeater about a key event before it is injected. Modifier and lock keys never
// repeat; releasing another key than the held one changes nothing.
void track_key_repeat(KeyRepeat& handle, std::uint16_t virtual_key, bool down);

}  // namespace larkspool::stream_input
