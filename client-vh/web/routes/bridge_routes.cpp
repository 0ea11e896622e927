// Page, bridge, pairing and updater routes.
#include "client-vh/web/routes/bridge_routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_commit.h"
#include "client-vh/context/cells.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/devices/rumble_test.h"
#include "client-vh/link/link_store.h"
#include "client-vh/web/routes/query_readers.h"
#include "client-vh/web/ui_page.h"
#include "core/files/paths.h"
#include "core/log/log.h"
#include "core/log/panic.h"
#include "core/settings/settings.h"
#include "core/text/json_writer.h"
#include "core/text/utf8.h"
#include "platform/desktop/system_facts.h"

namespace larkspool::client_vh {

namespace {

// Turns one request of the page into a finished UiReply, which the caller still has to send.
// run_bridge_route picks the route and reads its values from the target; the helpers before it
// build the JSON bodies, and json_reply wraps them with the request's origin. Vibration goes to
// the bridge while its haptic channel has a sender, and to the system rumble test otherwise. The
// rumble test and the gathering of report facts run on the blocking pool and are awaited. The
// routes share the state behind UiServices, among it the pairing code, the link store, the device
// cells, the log and the diagnostics.
constexpr std::string_view ok_true = "{\"ok\":true}";

std::string ok_flag(bool ok) { return core::JsonObject().flag("ok", ok).done(); }
std::string error_reply(std::string_view text) {
  return core::JsonObject().flag("ok", false).text("error", text).done();
}

// A rumble route's failure: its text, and the page's key for it when it is one the page words in
// its own language; a failure the system put in its own words is shown as said.
core::JsonObject& with_reason_key(core::JsonObject& json, const HapticFailure& failure) {
  // json is changed in place and handed back by reference, so it has to outlive the chained
  // done(); the callers pass a local.
  if (auto key = haptic_failure_key(failure.why); !key.empty()) json.text("key", key);
  return json;
}
std::string haptic_error(const HapticFailure& failure) {
  core::JsonObject json;
  json.flag("ok", false).text("error", failure.text);
  return with_reason_key(json, failure).done();
}
// For failures known only by their cause: haptic_failure supplies the text, so both overloads give
// the same JSON shape.
std::string haptic_error(HapticFailure::Why why) { return haptic_error(haptic_failure(why)); }

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(core::utf8_prefix(text, count));
}

// When panic_message finds no text in the exception, a fixed sentence takes its place, so the
// error field is not left blank.
std::string failure_text(std::exception_ptr error) {
  return core::panic_message(error).value_or(std::string("el trabajo no terminó"));
}

using RumbleOutcome = core::Expected<void, HapticFailure>;

// Null when no factory is set. The factory's own result is passed on as it is, so callers test
// both the pointer and the function inside it before they start run_rumble_test.
std::shared_ptr<RumbleTest> rumble_test_hook(const UiServices& s) {
  return s.options->neighbours.system_rumble_test ? s.options->neighbours.system_rumble_test() : nullptr;
}

// Runs the rumble test on the blocking pool; a job that throws gives its failure text.
asio::awaitable<RumbleOutcome> run_rumble_test(core::BlockingPool& pool, std::shared_ptr<RumbleTest> hook,
                                               std::string motor, std::string pattern) {
  // Three ends meet in this coroutine: the hook's success, the hook's own HapticFailure, and an
  // exception, which is kept here and turned into a HapticFailure after the try block. The job
  // calls the hook without testing it, so it must be non-null and hold a function.
  std::exception_ptr failure;
  RumbleOutcome outcome;
  try {
    // The job owns its strings and a share of the hook, so they last as long as the job does.
    auto job = core::spawn_blocking(
        pool, [hook, motor = std::move(motor), pattern = std::move(pattern)] { return (*hook)(motor, pattern); });
    outcome = co_await std::move(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(HapticFailure::said(failure_text(failure)));
  co_return outcome;
}

// On the blocking pool: the settings file, the X server and the sound service may each be slow.
asio::awaitable<ReportFacts> report_facts(UiServices& s) {
  // The reader of the log the bridge writes to, as the program's start handed it.
  auto recent_log = s.options->neighbours.recent_log_lines;
  // page and recent_log are copied into the job, so it reads nothing through s from the pool's
  // thread.
  auto job = core::spawn_blocking(*s.options->pool, [page = s.page, recent_log] {
    ReportFacts facts;
    facts.version = std::string(ui_version);
    facts.commit = LARKSPOOL_BUILD_COMMIT;
    facts.os = platform::os_fact();
    facts.kernel = platform::kernel_fact();
    facts.session = platform::session_fact(page.places.platform);
    facts.x_server = platform::x_server_fact(page.places.platform.x_display);
    facts.x_outputs = platform::x_outputs_fact(page.places.platform.x_display);
    facts.sound_server = platform::sound_server_fact(page.places.platform.sound_server);
    facts.sound_sinks = platform::sound_sinks_fact(page.places.platform.sound_server);
    // Without a data folder or a log file the field keeps its initial value and the report is
    // still made.
    if (auto folder = core::data_folder(page.places.data)) facts.data_folder = folder->string();
    if (auto log = core::log_file_path()) facts.log_path = log->string();
    if (recent_log) facts.recent_log = recent_log();
    // One setting a line: the report is read by people.
    facts.settings = nlohmann::ordered_json::parse(core::settings_json(page.settings->load())).dump(1);
    // Reading a slot gives one optional inside another; absence at either level ends as an empty
    // string.
    auto text = [](const TextSlot& slot) { return slot.get().value_or(std::nullopt).value_or(std::string()); };
    facts.devices = text(*page.devices);
    facts.machine = text(*page.info);
    return facts;
  });
  co_return co_await std::move(job);
}

asio::awaitable<std::string> haptics(UiServices& s) {
  // A sender is enough to report vibration as available: no command is sent to the bridge to find
  // out.
  if (haptic_command_sender(*s.page.haptic_commands)) co_return "{\"available\":true,\"via\":\"puente\"}";
  auto hook = rumble_test_hook(s);
  auto unavailable = [](const HapticFailure& failure) {
    core::JsonObject json;
    json.flag("available", false).text("reason", failure.text);
    return with_reason_key(json, failure).done();
  };
  if (!hook || !*hook || s.options->pool == nullptr) co_return unavailable(haptic_failure(HapticFailure::Why::NoPad));
  // The probe is the same hook that vibrate calls, with "probe" as the motor and an empty pattern.
  // Its failure becomes the reason shown to the page.
  auto probe = run_rumble_test(*s.options->pool, hook, "probe", "");
  auto outcome = co_await std::move(probe);
  if (outcome) co_return "{\"available\":true,\"via\":\"windows\"}";
  co_return unavailable(outcome.error());
}

asio::awaitable<std::string> vibrate(UiServices& s, std::string_view target) {
  auto motor = query_param(target, "motor");
  auto pattern = query_param(target, "pattern");
  // Once a sender exists the bridge's answer is final: a failure on this path is returned and the
  // system rumble test is not tried in its place.
  if (auto sender = haptic_command_sender(*s.page.haptic_commands)) {
    auto [reply, answer] = core::oneshot_channel<HapticReply>();
    if (!sender->send(HapticCommand{motor, pattern, std::move(reply), std::nullopt}))
      co_return haptic_error(HapticFailure::Why::AttachmentEnded);
    // The sender is let go before the wait, so this coroutine does not hold on to the command
    // channel while the bridge works.
    sender.reset();
    auto bridge_outcome = co_await answer.recv();
    // The answer has two layers. No value means the reply end went away without answering; a value
    // holds either the bridge's own failure or the info text.
    if (!bridge_outcome) co_return haptic_error(HapticFailure::Why::BridgeSilent);
    if (!*bridge_outcome) co_return haptic_error(bridge_outcome->error());
    co_return core::JsonObject().flag("ok", true).text("via", "puente").text("info", **bridge_outcome).done();
  }
  auto hook = rumble_test_hook(s);
  if (!hook || !*hook || s.options->pool == nullptr) co_return haptic_error(HapticFailure::Why::NoHapticOutput);
  s.page.log.line(fmt::format("háptica (mando del sistema): motor {}, patrón {}", motor, pattern));
  auto test = run_rumble_test(*s.options->pool, hook, motor, pattern);
  auto outcome = co_await std::move(test);
  if (outcome) co_return "{\"ok\":true,\"via\":\"windows\"}";
  s.page.log.line(fmt::format("háptica (mando del sistema): falló: {}", outcome.error().text));
  co_return haptic_error(outcome.error());
}

asio::awaitable<std::string> rumble(UiServices& s, std::string_view target) {
  LevelQuad levels{};
  const char* keys[] = {"lt", "rt", "lm", "rm"};
  // The order of keys fixes the order the hook receives: levels[0] is lt, [1] rt, [2] lm and [3]
  // rm.
  for (int i = 0; i < 4; ++i) levels[i] = static_cast<std::uint8_t>(query_param_level(target, keys[i]));
  auto hook = s.options->neighbours.rumble;
  if (!hook) co_return haptic_error(HapticFailure::Why::NoPad);
  auto outcome = hook(s.page.haptic_commands, levels);
  auto error = co_await std::move(outcome);
  // Here a value is the failure and an empty result the success, the reverse of the rumble test's
  // outcome.
  if (error) co_return haptic_error(*error);
  co_return std::string(ok_true);
}

std::string pair(UiServices& s, std::string_view target) {
  auto code = query_param(target, "code");
  // The code stays text, so 012345 passes with its leading zero. 12345 (five characters) and
  // 12a456 (a letter) are refused, and the stored code is left as it was.
  bool six_digits = code.size() == 6 &&
                    std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!six_digits) return error_reply("6 dígitos");
  // Stored first, so the event goes out only when the new code is already in place.
  set_pairing_code(*s.page.pairing_code, code);
  publish_pairing_cleared(s.page.events);
  return std::string(ok_true);
}

std::string peers(UiServices& s) {
  auto slot = load_link_store(s.page.link_store, s.page.places, s.page.log);
  // The rows are built inside with, so no reference into the store leaves it. A missing store and
  // a failed access both end as an empty list.
  auto rows = slot->with([](std::shared_ptr<LinkStore>& store) {
    std::string out;
    if (!store) return out;
    for (const auto& [id, peer] : store->peers) {
      if (!out.empty()) out.push_back(',');
      out += core::JsonObject().text("id", id).text("label", peer.label).done();
    }
    return out;
  });
  return "{\"peers\":[" + rows.value_or("") + "]}";
}

std::string forget_peer(UiServices& s, std::string_view target) {
  auto id = query_param(target, "id");
  auto slot = load_link_store(s.page.link_store, s.page.places, s.page.log);
  auto written = slot->with(
      [&](std::shared_ptr<LinkStore>& store) { return forget_link_peer(store.get(), id, s.page.log); });
  // ok needs all three layers: the slot could be accessed, forget_link_peer returned a value, and
  // that value is true.
  return ok_flag(written && *written && **written);
}

asio::awaitable<std::string> update(UiServices& s, std::string_view query) {
  // op is handed to the updater without url_decode, unlike the msg, t and s values below; a
  // missing op becomes an empty string.
  auto op = query_raw(query, "op=").value_or("");
  if (!s.options->neighbours.update) co_return std::string("{\"error\":\"sin actualizador\"}");
  auto replying = s.options->neighbours.update(op);
  co_return co_await std::move(replying);
}

}  // namespace

// Both references are used across suspension points, so the caller must keep the services and the
// call alive until the awaitable finishes. Each case ends in its own co_return; none falls
// through.
asio::awaitable<UiReply> run_bridge_route(UiServices& s, const RouteCall& call) {
  const auto& target = call.target;
  auto query = query_of(target);
  // Failures of a route take this form too, as a body with ok or available set to false.
  auto json = [&](std::string body) { return json_reply(body, call.origin); };
  switch (call.route) {
    // Over TCP the page comes without the token: only the program's own window, which loads it
    // from memory, gets one written in.
    case UiRoute::Page: co_return page_reply(build_ui_page(call.port, ""));
    case UiRoute::AppJs: s.diag->appjs_count.fetch_add(1); co_return script_reply(build_app_js(call.port));
    case UiRoute::Background: co_return background_reply(std::string(background_picture()));
    case UiRoute::Activate:
      // Without a window hook nothing is shown, yet the answer is still ok.
      if (s.options->neighbours.show_window) s.options->neighbours.show_window();
      co_return json(std::string(ok_true));
    case UiRoute::Diag: {
      // In the language of the page that asks; Spanish, the program's own, for anyone else.
      auto language = report_language(query_param(call.target, "lang"));
      co_return plain_text_reply(diag_text(*s.diag, co_await report_facts(s), language), call.origin);
    }
    case UiRoute::JsOk: count_jsok(*s.diag, target); co_return empty_reply();
    case UiRoute::Err: record_err(*s.diag, target); co_return empty_cors_reply(call.origin);
    case UiRoute::JsErr: {
      auto message = url_decode(query_raw(query, "msg=").value_or(""));
      // A missing or empty msg is not logged, but it gets the same ok as a real one.
      if (!message.empty()) s.page.log.line("interfaz: ERROR de JavaScript — " + first_chars(message, 400));
      co_return json(std::string(ok_true));
    }
    case UiRoute::Note: {
      // Decoding comes before the control characters are dropped: an escaped line break such as
      // %0A only becomes one once decoded, and would otherwise get through into the log line.
      auto note_text = drop_control_chars(url_decode(query_raw(query, "t=").value_or("")));
      s.page.log.line("nota: " + first_chars(note_text, 300));
      co_return json(std::string(ok_true));
    }
    case UiRoute::Select: {
      auto vid = query_param_hex16(target, "vid");
      auto pid = query_param_hex16(target, "pid");
      // Both numbers must parse before select_device is called, so a half-valid request leaves the
      // current selection alone.
      if (!vid || !pid) co_return json(error_reply("vid/pid no válidos"));
      s.page.cells->select_device(*vid, *pid);
      s.page.log.line(fmt::format("interfaz: seleccionado el dispositivo {:04x}:{:04x}", *vid, *pid));
      co_return json(std::string(ok_true));
    }
    case UiRoute::UiState: {
      // The limit of 512 is applied last, to the cleaned text, so dropped characters do not use it
      // up.
      auto state_text = first_chars(drop_control_chars(url_decode(query_raw(query, "s=").value_or(""))), 512);
      co_return json(ok_flag(send_phone_notes_item(*s.page.phone_notes, UiStateText{std::move(state_text)})));
    }
    case UiRoute::Haptics: {
      auto haptics_answer = haptics(s);
      co_return json(co_await std::move(haptics_answer));
    }
    case UiRoute::Vibrate: {
      auto vibrate_answer = vibrate(s, target);
      co_return json(co_await std::move(vibrate_answer));
    }
    case UiRoute::Rumble: {
      auto rumble_answer = rumble(s, target);
      co_return json(co_await std::move(rumble_answer));
    }
    case UiRoute::Pair: co_return json(pair(s, target));
    case UiRoute::Peers: co_return json(peers(s));
    case UiRoute::PeersForget: co_return json(forget_peer(s, target));
    case UiRoute::Update: {
      auto update_answer = update(s, query);
      co_return json(co_await std::move(update_answer));
    }
    // Any route value without a case here is answered like Page, again without a token.
    default: co_return page_reply(build_ui_page(call.port, ""));
  }
}

}  // namespace larkspool::client_vh
