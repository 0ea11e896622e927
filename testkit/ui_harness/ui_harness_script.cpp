// The harness's script reader and its scripted neighbours.
#include "testkit/ui_harness/ui_harness_script.h"

#include <nlohmann/json.hpp>

#include "client-vh/context/cells.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/update/updater.h"
#include "core/text/json_writer.h"

namespace larkspool::testkit {

namespace {

// The event names the page listens to; the channel holds static names only.
const char* event_name(std::string_view name) {
  // The returned pointer is one of these literals and not a view into the script line, so a queued
  // event can hold it after the line is gone.
  static const char* const names[] = {"info",    "meta",   "status", "pad",     "haptic", "devices",
                                      "latency", "action", "trace",  "pairing", "host",   "pending"};
  for (const char* n : names)
    if (name == n) return n;
  return nullptr;
}

// Only the first space splits, so JSON with spaces stays whole: "pad {"a": 1}" gives "pad" and
// "{"a": 1}". Without a space the second part is empty, which the JSON checks in run_line reject.
// Both parts are views into the caller's text.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), text.substr(space + 1)};
}

// A scripted failure: a string is the system's own words; {"why":"noPad"} and the like one of the
// program's known reasons. None for anything else.
std::optional<client_vh::HapticFailure> scripted_failure(const nlohmann::json& answer) {
  using Why = client_vh::HapticFailure::Why;
  if (answer.is_string()) return client_vh::HapticFailure::said(answer.get<std::string>());
  if (!answer.is_object() || !answer.contains("why") || !answer["why"].is_string()) return std::nullopt;
  static constexpr std::pair<std::string_view, Why> known[] = {
      {"noPad", Why::NoPad},
      {"attachmentEnded", Why::AttachmentEnded},
      {"bridgeSilent", Why::BridgeSilent},
      {"noHapticOutput", Why::NoHapticOutput},
      {"notYet", Why::NotYet},
      {"noTriggerMotors", Why::NoTriggerMotors},
  };
  auto why = answer["why"].get<std::string>();
  for (const auto& [name, value] : known)
    if (why == name) return client_vh::haptic_failure(value);
  // Both callers take none as success, which is how a scripted true makes the haptic test work.
  return std::nullopt;
}

}  // namespace

// Returns a copy made under the lock, because the server's threads ask while the script thread may
// be replacing the same entry. The parsing is left to the callers, after the lock is released.
std::string ScriptedNeighbours::answer(const std::string& name, const std::string& fallback) {
  std::lock_guard lock(mutex_);
  auto found = answers_.find(name);
  return found == answers_.end() ? fallback : found->second;
}

// Most of these functions hold this object's address, so it has to outlive the server that calls
// them. Scripted answers are looked up on each call and not when the functions are built, so an
// answer line takes effect from the next call on.
client_vh::WebNeighbours ScriptedNeighbours::neighbours() {
  client_vh::WebNeighbours n;
  n.audio_endpoints = [this] {
    say_("call audio");
    std::vector<client_vh::AudioEndpointRow> rows;
    // An answer that is not a list does no harm: null has no elements, and a plain number or
    // string iterates as one element that the object check skips. Either way the result is an
    // empty list.
    for (const auto& row : nlohmann::json::parse(answer("audio", "[]"), nullptr, false)) {
      if (!row.is_object()) continue;
      rows.push_back(
          {row.value("id", ""), row.value("name", ""), row.value("channels", 2u), row.value("default", false)});
    }
    return rows;
  };
  n.endpoint_channels = [this](const std::string& endpoint) -> std::uint32_t {
    say_("call channels " + endpoint);
    auto value = nlohmann::json::parse(answer("channels", "2"), nullptr, false);
    // A negative number, a fraction or a string gives 0 channels, while an unscripted call gives
    // 2.
    return value.is_number_unsigned() ? value.get<std::uint32_t>() : 0;
  };
  // Nothing is played and the stop flag is not looked at: the call is written out and returns at
  // once.
  n.speaker_test = [this](std::string device, std::uint32_t channel, std::uint32_t ms, const std::atomic<bool>&) {
    say_("call tone " + device + " " + std::to_string(channel) + " " + std::to_string(ms));
  };
  n.read_tags = [this](const std::string& path) -> std::optional<client_vh::AudioTags> {
    say_("call tags " + path);
    auto value = nlohmann::json::parse(answer("tags", "null"), nullptr, false);
    if (!value.is_object()) return std::nullopt;
    return client_vh::AudioTags{value.value("title", ""), value.value("artist", ""), std::nullopt};
  };
  n.switch_limits = [this] {
    // The limits are read without writing a "call" line, so a test that follows the output does
    // not see these lookups.
    auto value = nlohmann::json::parse(answer("limits", "{}"), nullptr, false);
    client_vh::SwitchLimits limits;
    if (!value.is_object()) return limits;
    limits.no_virtual_output = value.value("noVirtualOutput", false);
    limits.no_hdr = value.value("noHdr", false);
    limits.remote_never_resolves = value.value("remoteNeverResolves", "");
    limits.pad_unwritable = value.value("padUnwritable", "");
    return limits;
  };
  n.displays = [this] {
    say_("call displays");
    std::vector<client_vh::DisplayRow> rows;
    for (const auto& row : nlohmann::json::parse(answer("displays", "[]"), nullptr, false)) {
      if (!row.is_object()) continue;
      client_vh::DisplayRow d;
      d.device = row.value("device", "");
      d.name = row.value("name", "");
      d.width = row.value("width", 0u);
      d.height = row.value("height", 0u);
      d.refresh = row.value("refresh", 0u);
      d.x = row.value("x", 0);
      d.y = row.value("y", 0);
      d.primary = row.value("primary", false);
      // A row is active unless the script says otherwise, whereas primary has to be asked for.
      d.active = row.value("active", true);
      rows.push_back(std::move(d));
    }
    return rows;
  };
  n.stage_output = [this](client_vh::StageStart start) {
    say_("call stage " + start.endpoint);
    // No stage runs here, so it is marked finished straight away for whoever watches the control.
    // The control may be absent.
    if (start.control) start.control->finished.store(true);
  };
  n.update = [this](std::string op) -> asio::awaitable<std::string> {
    say_("call update " + op);
    // A scripted status is returned word for word whatever the operation, apply included; the
    // warning below belongs to the unscripted status only.
    auto scripted = answer("update", "");
    if (!scripted.empty()) co_return scripted;
    // Unscripted: an updater with nothing to offer, as a fresh start shows it.
    std::string status = "{\"current\":" + core::json_escape_into(client_vh::program_version) +
                         ",\"ready\":\"\",\"mandatory\":false,\"checking\":false,\"lastCheck\":0,\"error\":\"\","
                         "\"session\":false,\"dev\":false}";
    co_return op == "apply" ? client_vh::with_warning(std::move(status), "nada que instalar") : status;
  };
  n.rumble = [this](std::shared_ptr<client_vh::HapticCommandSlot>,
                    client_vh::LevelQuad levels) -> asio::awaitable<std::optional<client_vh::HapticFailure>> {
    say_("call rumble " + std::to_string(levels[0]) + " " + std::to_string(levels[1]) + " " +
         std::to_string(levels[2]) + " " + std::to_string(levels[3]));
    auto value = nlohmann::json::parse(answer("rumble", "null"), nullptr, false);
    co_return scripted_failure(value);
  };
  // This one holds the shared slot itself and not this object. A slot never set and a slot set to
  // null both read as no test.
  n.system_rumble_test = [slot = rumble_test_] { return slot->get().value_or(nullptr); };
  return n;
}

// Each answer installs a new test object instead of changing the old one, so a run already holding
// the old test finishes with the old outcome.
void ScriptedNeighbours::set_rumble_test(const nlohmann::json& answer) {
  if (answer.is_null()) {
    rumble_test_->set(nullptr);
    return;
  }
  auto failure = scripted_failure(answer);
  // The output function is copied so that the test, which others may hold on to, does not reach
  // back into this object.
  auto say = say_;
  rumble_test_->set(std::make_shared<client_vh::RumbleTest>(
      [say, failure](std::string motor, std::string pattern) -> core::Expected<void, client_vh::HapticFailure> {
        say("call vibrate " + motor + " " + pattern);
        if (failure) return std::unexpected(*failure);
        return {};
      }));
}

// Only "quit" returns false and ends the harness. Trailing spaces and a carriage return are cut
// first, so lines with Windows endings work, and a blank line is passed over.
bool ScriptedNeighbours::run_line(std::string_view line, client_vh::BridgeContext& context) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return true;
  auto [command, rest] = split_word(line);
  if (command == "quit") return false;
  // The host sees each line first and answers false for commands it does not know, which lets the
  // ones below have their turn.
  if (host_.run(command, rest, context, say_)) return true;
  if (command == "event") {
    auto [name, payload] = split_word(rest);
    const char* known = event_name(name);
    // Name and payload are both checked before anything is published, so a bad line changes
    // nothing. A missing payload fails too, since empty text is not JSON.
    if (!known || !nlohmann::json::accept(payload)) {
      say_("error unreadable event: " + std::string(line));
      return true;
    }
    std::string text(payload);
    // Five of the events have a slot that keeps their latest text. For the others the pointer
    // stays null and the event is only sent live, so a page that connects later does not get it.
    client_vh::TextSlot* slot = nullptr;
    if (name == "info") slot = context.info.get();
    if (name == "meta") slot = context.meta.get();
    if (name == "status") slot = context.status.get();
    if (name == "devices") slot = context.devices.get();
    if (name == "host") slot = &context.host_slot->host_json;
    if (slot) {
      client_vh::publish_kept(context.events, *slot, known, text);
    } else {
      context.events.send(client_vh::UiEvent{known, text});
    }
    say_("sent " + std::string(name));
    return true;
  }
  if (command == "answer") {
    auto [name, payload] = split_word(rest);
    if (!nlohmann::json::accept(payload)) {
      say_("error unreadable answer: " + std::string(line));
      return true;
    }
    // The parse cannot throw, because accept has passed the same text. The test goes into its own
    // slot, which is why this can run before mutex_ is taken.
    if (name == "haptic") set_rumble_test(nlohmann::json::parse(payload));
    std::lock_guard lock(mutex_);
    answers_[std::string(name)] = std::string(payload);
    // Written after the answer is stored, so a test that waits for this line can rely on the next
    // call getting the new answer.
    say_("set " + std::string(name));
    return true;
  }
  say_("error unknown command: " + std::string(line));
  return true;
}

}  // namespace larkspool::testkit
