// Phone input to injected input.
#include "client-vh/devices/phone_input.h"

#include <utility>

namespace larkspool::client_vh {

namespace {

using stream_contract::InputEvent;

// Converts phone events into injector records and injects them. PhoneInputHandler::handle() takes
// an event through the whole path: the switches filter it, a key is told to the repeater, the
// record joins the queue, and the queue is flushed with every record noted as held or released
// before it is injected. Those notes are what the destructor uses to release what is still down.
// The switches come from a function that, when built on the settings store, rereads them through a
// short-lived cache.
std::uint32_t flags_of(const core::UserSettings& settings) {
  return (settings.host_input_mouse ? input_enable::mouse : 0) |
         (settings.host_input_keyboard ? input_enable::keyboard : 0) |
         (settings.host_input_gamepad ? input_enable::gamepad : 0);
}

// Closes the current run of relative moves. A run that sums to zero, such as +3 then -3, adds no
// event.
void queue_pending_move(InputQueue& queue) {
  if (queue.pending_move && (queue.pending_move->first != 0 || queue.pending_move->second != 0))
    queue.events.push_back(stream_contract::relative_move_event(queue.pending_move->first, queue.pending_move->second));
  queue.pending_move.reset();
}

}  // namespace

std::uint32_t InputFlagsCache::flags(Clock::time_point now, const std::function<core::UserSettings()>& load) {
  // Held during the load too, so callers that arrive together cause one read and share its result.
  std::lock_guard lock(mutex_);
  // A reading taken at 10 s serves until just before 12 s. A `now` earlier than the reading, as
  // from a caller that took its time before waiting for the lock, also uses it.
  if (reading_ && (now < reading_->first || now - reading_->first < std::chrono::seconds(2))) return reading_->second;
  std::uint32_t flags = flags_of(load());
  reading_ = {now, flags};
  return flags;
}

std::function<std::uint32_t()> input_enable_flags(std::shared_ptr<core::SettingsStore> settings) {
  return [cache = std::make_shared<InputFlagsCache>(), settings = std::move(settings)] {
    return cache->flags(InputFlagsCache::Clock::now(), [&] { return settings->load(); });
  };
}

std::optional<PhoneInput> phone_event_to_input(const PhoneEvent& event, std::uint32_t flags) {
  std::optional<InputEvent> input;
  bool mouse = (flags & input_enable::mouse) != 0, keyboard = (flags & input_enable::keyboard) != 0;
  // An event whose switch is off fails its own branch, matches no other, and leaves `input` empty.
  if (auto* move = std::get_if<phone_event::RelativeMove>(&event.event); move && mouse) {
    input = stream_contract::relative_move_event(move->dx, move->dy);
  } else if (auto* button = std::get_if<phone_event::PointerButton>(&event.event); button && mouse) {
    // The phone counts buttons from 1 and the record from 0, so 1 to 5 become 0 to 4; other
    // numbers give no input.
    if (button->button >= 1 && button->button <= 5)
      input = stream_contract::mouse_button_event(static_cast<std::uint8_t>(button->button - 1), button->pressed);
  } else if (auto* wheel = std::get_if<phone_event::Wheel>(&event.event); wheel && mouse) {
    input = stream_contract::wheel_event(wheel->vertical, wheel->horizontal);
  } else if (auto* absolute = std::get_if<phone_event::AbsolutePointer>(&event.event); absolute && mouse) {
    input = stream_contract::absolute_scaled_event(absolute->x, absolute->y);
  } else if (auto* key = std::get_if<phone_event::Key>(&event.event); key && keyboard) {
    input = stream_contract::key_event(key->virtual_key, key->pressed);
  }
  if (!input) return std::nullopt;
  return PhoneInput{*input, event.stamp, event.seq};
}

// Lateness affects only the return value: a late input is queued like the rest.
bool input_event_on_time(InputQueue& queue, const PhoneInput& input) {
  bool on_time = true;
  if (!queue.newest_seq) {
    queue.newest_seq = input.seq;
  } else {
    // The difference is taken modulo 65536 and read as signed, so the counter may wrap. Newest
    // 65530 and input 5 give -11, a newer input; newest 5 and input 65530 give 11, slightly
    // behind.
    auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(*queue.newest_seq - input.seq));
    // 250 behind is still on time and 251 is late. `newest_seq` moves only forward, so an old
    // input cannot make later ones look newer than they are.
    if (d > phone_input_late_seq) {
      on_time = false;
    } else if (d < 0) {
      queue.newest_seq = input.seq;
    }
  }
  if (input.event.kind() == InputEvent::RelativeMove) {
    auto dx = input.event.i32(4), dy = input.event.i32(8);
    if (queue.pending_move) {
      // Added as unsigned because signed overflow is undefined behaviour; a sum out of range wraps
      // instead.
      queue.pending_move->first = static_cast<std::int32_t>(static_cast<std::uint32_t>(queue.pending_move->first) +
                                                            static_cast<std::uint32_t>(dx));
      queue.pending_move->second = static_cast<std::int32_t>(static_cast<std::uint32_t>(queue.pending_move->second) +
                                                             static_cast<std::uint32_t>(dy));
    } else {
      queue.pending_move = {dx, dy};
    }
  } else {
    // The moves gathered so far go in first, so a click lands where the pointer had got to.
    queue_pending_move(queue);
    queue.events.push_back(input.event);
  }
  return on_time;
}

void flush_input_events(InputQueue& queue, const std::function<void(const InputEvent&)>& inject) {
  queue_pending_move(queue);
  // The queue is emptied before anything is injected, so the loop runs over a list that `inject`
  // cannot change through the queue. `newest_seq` stays for the next lateness check.
  auto events = std::exchange(queue.events, {});
  for (const auto& event : events) inject(event);
}

PhoneInputHandler::PhoneInputHandler(PhoneInputOptions options, core::Log log) : o_(std::move(options)) {
  if (!o_.flags) o_.flags = [] { return input_enable::mouse | input_enable::keyboard | input_enable::gamepad; };
  // Settled before the repeater's default below, which copies it; in the other order the repeater
  // could be left with an empty function.
  if (!o_.inject)
    o_.inject = [injector = o_.injector](const InputEvent& event) {
      if (injector) injector->inject(event);
    };
  if (!o_.key_repeat.inject) o_.key_repeat.inject = o_.inject;
  repeat_ = stream_input::spawn_key_repeat_thread(o_.key_repeat, std::move(log));
}

PhoneInputHandler::~PhoneInputHandler() {
  // The repeater first: once it has stopped, no repeat can follow the releases.
  repeat_.reset();
  for (const auto& release : held_.take_releases()) o_.inject(release);
}

PhoneInputOutcome PhoneInputHandler::handle(const PhoneEvent& event) {
  auto input = phone_event_to_input(event, o_.flags());
  if (!input) return {};
  // Only keys repeat. The record holds the key code at offset 2 and the pressed flag at offset 1.
  if (input->event.kind() == InputEvent::Key)
    stream_input::track_key_repeat(*repeat_, input->event.u16(2), input->event.u8(1) != 0);
  bool on_time = input_event_on_time(queue_, *input);
  // Flushed on every call, so a pending move does not wait for the next event.
  flush_input_events(queue_, [this](const InputEvent& e) {
    held_.note(e);
    o_.inject(e);
  });
  return PhoneInputOutcome{true, !on_time};
}

}  // namespace larkspool::client_vh
