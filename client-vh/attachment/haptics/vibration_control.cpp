// Vibration control from the interface.
#include "client-vh/attachment/haptics/vibration_control.h"

#include <fmt/format.h>

#include "client-vh/attachment/haptics/server_haptic.h"
#include "core/text/json_writer.h"
#include "core/text/utf8.h"

namespace larkspool::client_vh {

namespace {

using namespace std::chrono_literals;
// Limit on the wait for one step's completion. A step still unanswered by then is reported as
// no_completion, and the rest of the pattern is dropped.
constexpr auto step_wait = 2s;

// Joins the phone's word for a pattern to the page's. phone_action matches on the first and hands
// on the second, so "burst" is published and played as "rafaga".
struct PhonePattern {
  std::string_view phone_name;
  std::string_view name;  // as the page and the executor call it
};
constexpr PhonePattern phone_patterns[] = {
    {"soft", "suave"}, {"burst", "rafaga"}, {"pulse", "pulso"}, {"strong", "fuerte"}};

// Calls fn(key, value) for each ';'-piece holding '=', both trimmed.
template <class F>
void for_each_setting(std::string_view text, F&& fn) {
  // Without a ';' left, substr(0, npos) takes the whole rest as the last piece. The break must
  // come before remove_prefix, since npos + 1 wraps to 0 and the loop would not end. The split is
  // at the first '=', so "a=b=c" gives the value "b=c".
  while (true) {
    auto end = text.find(';');
    std::string_view piece = text.substr(0, end);
    if (auto eq = piece.find('='); eq != std::string_view::npos)
      fn(core::trim_unicode_space(piece.substr(0, eq)), core::trim_unicode_space(piece.substr(eq + 1)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Does its own walk because for_each_setting skips pieces without '='. Here a bare "sticks.reset"
// counts too: find gives npos and substr keeps the whole piece.
bool asks_reset(std::string_view text) {
  while (true) {
    auto end = text.find(';');
    std::string_view piece = text.substr(0, end);
    if (core::trim_unicode_space(piece.substr(0, piece.find('='))) == "sticks.reset") return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
}

// State of one vibration_control_task, which awaits these coroutines one after another, so
// settings and seq need no lock. completions refers to the task's own parameter and must outlive
// this object.
struct Control {
  HapticLinks links;
  CompletionReceiver& completions;
  VibrationSettings settings;
  // Incremented before use, so the first command carries 1. It runs on across patterns and wraps
  // from 255 to 0.
  std::uint8_t seq = 0;

  asio::awaitable<void> note(std::uint32_t id, const std::string& text) {
    // Held until the note is written, so that other holders of this lock cannot write to the link
    // in between.
    auto writing = co_await links.writer->lock.lock();
    (void)co_await send_phone_note(*links.writer->writer, links.device_id, id, text);  // a lost note is not retried
  }

  void publish_action(std::string json) { links.events.send(UiEvent{"action", std::move(json)}); }

  // A key that is absent keeps its setting. When a key is repeated the last piece wins, unlike
  // settings_value_lookup, which keeps the first.
  void apply_ui_state(std::string_view text) {
    for_each_setting(text, [&](std::string_view key, std::string_view value) {
      if (key == "pad.mouse")
        settings.pad_mouse = value == "1";
      else if (key == "vibration.via")
        settings.via = std::string(value);
      else if (key == "vibration.mode")
        settings.mode = std::string(value);
      else if (key == "vibration.motor")
        settings.motor = std::string(value);
      else if (key == "vibration.available")
        settings.available = value == "1";
    });
  }

  // Sends one step at a time: submit, wait for the completion, report to the phone, then hold for
  // the step's duration. The first step that is not delivered ends the pattern.
  asio::awaitable<void> run_phone_pattern(std::string_view pattern, std::uint32_t action_id) {
    // The page may have stored any motor text; the pattern then plays on the left main motor.
    MotorSlot slot = motor_slot(settings.motor).value_or(MotorSlot{2, 0x02});
    auto steps = pattern_steps(pattern, slot);
    if (!steps) co_return;
    for (std::size_t i = 0; i < steps->size(); ++i) {
      const auto& step = (*steps)[i];
      const GipRumbleCommand bytes = gip_rumble_command(++seq, slot.mask, step.levels);
      // Stays as it is when the submit fails, so the report below still goes out with a status.
      std::int32_t status = haptic_status::not_sent;
      auto submitted = co_await submit_haptic_urb(*links.writer, *links.pending, bytes, links.device_id);
      if (submitted) {
        auto completed = co_await await_completion(*links.clock, step_wait, completions, *submitted);
        // The empty case is tested first because the next test dereferences the result. A negative
        // completion means rejected; zero or more means delivered.
        status = !completed       ? haptic_status::no_completion
                 : *completed < 0 ? haptic_status::rejected
                                  : haptic_status::delivered;
      }
      if (status == haptic_status::delivered) links.events.send(UiEvent{"haptic", haptic_event_json(step.levels)});
      // True on the final step and also on a failing one. With three steps, i = 2 gives 3 == 3; a
      // failure at i = 0 sets it at once.
      bool last = status != haptic_status::delivered || i + 1 == steps->size();
      co_await send_haptic_report(*links.writer, links.device_id, action_id, status, step.levels,
                                  static_cast<std::uint8_t>(i + 1), last, links.log);
      if (status != haptic_status::delivered) co_return;
      // The duration runs from after the report, not from the submit. The final step is held too,
      // so the note that answers the action comes after it.
      if (step.duration_ms != 0) co_await links.clock->sleep_for(std::chrono::milliseconds(step.duration_ms));
    }
  }

  // One text may carry several requests. The motor is applied before the pattern whatever their
  // order in the text, so "vibration.pattern=soft;vibration.motor=rm" plays with rm set.
  asio::awaitable<void> phone_action(const PhoneActionItem& action) {
    bool understood = false;
    if (auto motor = settings_value_lookup(action.text, "vibration.motor");
        motor && (*motor == "lt" || *motor == "lm" || *motor == "rm" || *motor == "rt")) {
      settings.motor = *motor;
      understood = true;
      publish_action("{\"motor\":" + core::json_escape_into(*motor) + "}");
    }
    if (auto mode = settings_value_lookup(action.text, "vibration.mode");
        mode && (*mode == "trig" || *mode == "main" || *mode == "off")) {
      settings.mode = *mode;
      understood = true;
      publish_action("{\"mode\":" + core::json_escape_into(*mode) + "}");
    }
    if (asks_reset(action.text)) {
      understood = true;
      publish_action("{\"reset\":true}");
    }
    if (auto pattern = settings_value_lookup(action.text, "vibration.pattern")) {
      for (const auto& known : phone_patterns) {
        if (known.phone_name != *pattern) continue;
        // Set before playing: a pattern that fails on the pad is told through the haptic reports,
        // not as an unknown action.
        understood = true;
        publish_action("{\"pattern\":" + core::json_escape_into(known.name) + "}");
        co_await run_phone_pattern(known.name, action.action_id);
        break;
      }
    }
    std::string answer = settings_line(settings);
    // One understood request is enough to leave the error out, even if other pieces of the text
    // were not recognised.
    if (!understood) answer += ";error=unknown-action";
    co_await note(action.action_id, answer);
  }
};

}  // namespace

std::optional<std::string> settings_value_lookup(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for_each_setting(text, [&](std::string_view k, std::string_view value) {
    if (!found && k == key) found = std::string(value);
  });
  return found;
}

std::string settings_line(const VibrationSettings& s) {
  return fmt::format("vibration.motor={};vibration.mode={};vibration.available={};vibration.via={};pad.mouse={}",
                     s.motor, s.mode, s.available ? 1 : 0, s.via, s.pad_mouse ? 1 : 0);
}

asio::awaitable<void> vibration_control_task(core::MpscReceiver<PhoneNotesItem> items, CompletionReceiver completions,
                                             HapticLinks links) {
  Control control{std::move(links), completions};
  co_await control.note(0, settings_line(control.settings));
  // Items are handled strictly in turn, so a playing pattern holds back later state texts and
  // actions until it ends.
  while (auto item = co_await items.recv()) {
    if (auto* state = std::get_if<UiStateText>(&*item)) {
      control.apply_ui_state(state->text);
      co_await control.note(0, settings_line(control.settings));
    } else {
      co_await control.phone_action(std::get<PhoneActionItem>(*item));
    }
  }
}

}  // namespace larkspool::client_vh
