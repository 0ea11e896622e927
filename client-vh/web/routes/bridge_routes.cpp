// Page, bridge, settings, pairing and updater routes.
#include "client-vh/web/routes/bridge_routes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_commit.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/devices/rumble_test.h"
#include "client-vh/link/link_store.h"
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/web/routes/query_readers.h"
#include "client-vh/web/ui_page.h"
#include "core/cells.h"
#include "core/files/paths.h"
#include "core/log/log.h"
#include "core/log/panic.h"
#include "core/net/server_address_text.h"
#include "core/settings/settings.h"
#include "core/text/json_writer.h"
#include "core/text/utf8.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/system_facts.h"

namespace larkspool::client_vh {

namespace {

constexpr std::string_view ok_true = "{\"ok\":true}";

std::string ok_flag(bool ok) { return core::JsonObject().flag("ok", ok).done(); }
std::string error_reply(std::string_view text) {
  return core::JsonObject().flag("ok", false).text("error", text).done();
}

// The page's text key for a reason the rumble routes give, so the page says it in its own language;
// a failure the system put in its own words has none and is shown as said.
std::string_view haptic_reason_key(std::string_view reason) {
  struct Known {
    std::string_view reason, key;
  };
  static constexpr Known known[] = {
      {no_pad_attached, "tools.vib.why.noPad"},      {attachment_ended, "tools.vib.why.attachEnded"},
      {bridge_silent, "tools.vib.why.bridgeSilent"}, {no_haptic_output, "tools.vib.noHaptic"},
      {no_game_device_yet, "tools.vib.why.notYet"},  {no_trigger_motors, "tools.vib.why.noTriggerMotors"},
  };
  for (const auto& k : known)
    if (k.reason == reason) return k.key;
  return {};
}

// A rumble route's failure: its text, and the page's key for it when there is one.
core::JsonObject& with_reason_key(core::JsonObject& json, std::string_view reason) {
  if (auto key = haptic_reason_key(reason); !key.empty()) json.text("key", key);
  return json;
}
std::string haptic_error(std::string_view text) {
  core::JsonObject json;
  json.flag("ok", false).text("error", text);
  return with_reason_key(json, text).done();
}

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(core::utf8_prefix(text, count));
}

std::string failure_text(std::exception_ptr error) {
  return core::panic_message(error).value_or(std::string("el trabajo no terminó"));
}

using RumbleOutcome = core::Expected<void, std::string>;

std::shared_ptr<RumbleTest> rumble_test_hook(const UiServices& s) {
  return s.options->neighbours.system_rumble_test ? s.options->neighbours.system_rumble_test() : nullptr;
}

// Runs the rumble test on the blocking pool; a job that throws gives its failure text.
asio::awaitable<RumbleOutcome> run_rumble_test(core::BlockingPool& pool, std::shared_ptr<RumbleTest> hook,
                                               std::string motor, std::string pattern) {
  std::exception_ptr failure;
  RumbleOutcome outcome;
  try {
    auto job = core::spawn_blocking(
        pool, [hook, motor = std::move(motor), pattern = std::move(pattern)] { return (*hook)(motor, pattern); });
    outcome = co_await std::move(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(failure_text(failure));
  co_return outcome;
}

// On the blocking pool: the settings file, the X server and the sound service may each be slow.
asio::awaitable<ReportFacts> report_facts(UiServices& s) {
  // The reader of the log the bridge writes to, as the program's start handed it.
  auto recent_log = s.options->neighbours.recent_log_lines;
  auto job = core::spawn_blocking(*s.options->pool, [page = s.page, recent_log] {
    ReportFacts facts;
    facts.version = std::string(ui_version);
    facts.commit = LARKSPOOL_BUILD_COMMIT;
    facts.os = platform::os_description();
    facts.kernel = platform::kernel_description();
    facts.session = platform::session_description();
    facts.x_server = platform::x_server_description();
    facts.x_outputs = platform::x_outputs_description();
    facts.sound_server = platform::sound_server_description(page.places.platform.sound_server);
    facts.sound_sinks = platform::sound_sinks_description(page.places.platform.sound_server);
    auto folder = core::data_folder(page.places.data);
    facts.data_folder = folder ? folder->string() : std::string("ninguna (no se pudo usar)");
    auto log = core::log_file_path();
    facts.log_path = log ? log->string() : std::string("ninguno");
    if (recent_log) facts.recent_log = recent_log();
    // One setting a line: the report is read by people.
    facts.settings = nlohmann::ordered_json::parse(core::settings_json(page.settings->load())).dump(1);
    auto text = [](const TextSlot& slot) { return slot.get().value_or(std::nullopt).value_or(std::string()); };
    facts.devices = text(*page.devices);
    facts.machine = text(*page.info);
    return facts;
  });
  co_return co_await std::move(job);
}

asio::awaitable<std::string> haptics(UiServices& s) {
  if (haptic_command_sender(*s.page.haptic_commands)) co_return "{\"available\":true,\"via\":\"puente\"}";
  auto hook = rumble_test_hook(s);
  auto unavailable = [](std::string_view reason) {
    core::JsonObject json;
    json.flag("available", false).text("reason", reason);
    return with_reason_key(json, reason).done();
  };
  if (!hook || !*hook || s.options->pool == nullptr) co_return unavailable(no_pad_attached);
  auto probe = run_rumble_test(*s.options->pool, hook, "probe", "");
  auto outcome = co_await std::move(probe);
  if (outcome) co_return "{\"available\":true,\"via\":\"windows\"}";
  co_return unavailable(outcome.error());
}

asio::awaitable<std::string> vibrate(UiServices& s, std::string_view target) {
  auto motor = query_param(target, "motor");
  auto pattern = query_param(target, "pattern");
  if (auto sender = haptic_command_sender(*s.page.haptic_commands)) {
    auto [reply, answer] = core::oneshot_channel<HapticReply>();
    if (!sender->send(HapticCommand{motor, pattern, std::move(reply), std::nullopt}))
      co_return haptic_error(attachment_ended);
    sender.reset();
    auto bridge_outcome = co_await answer.recv();
    if (!bridge_outcome) co_return haptic_error(bridge_silent);
    if (!*bridge_outcome) co_return haptic_error(bridge_outcome->error());
    co_return core::JsonObject().flag("ok", true).text("via", "puente").text("info", **bridge_outcome).done();
  }
  auto hook = rumble_test_hook(s);
  if (!hook || !*hook || s.options->pool == nullptr) co_return haptic_error(no_haptic_output);
  s.page.log.line(fmt::format("háptica (mando del sistema): motor {}, patrón {}", motor, pattern));
  auto test = run_rumble_test(*s.options->pool, hook, motor, pattern);
  auto outcome = co_await std::move(test);
  if (outcome) co_return "{\"ok\":true,\"via\":\"windows\"}";
  s.page.log.line(fmt::format("háptica (mando del sistema): falló: {}", outcome.error()));
  co_return haptic_error(outcome.error());
}

asio::awaitable<std::string> rumble(UiServices& s, std::string_view target) {
  LevelQuad levels{};
  const char* keys[] = {"lt", "rt", "lm", "rm"};
  for (int i = 0; i < 4; ++i) levels[i] = static_cast<std::uint8_t>(query_param_level(target, keys[i]));
  auto hook = s.options->neighbours.rumble;
  if (!hook) co_return haptic_error(no_pad_attached);
  auto outcome = hook(s.page.haptic_commands, levels);
  auto error = co_await std::move(outcome);
  if (error) co_return haptic_error(*error);
  co_return std::string(ok_true);
}

void after_setting(std::string_view key, const core::UserSettings& settings, const PageParts& page) {
  HostSlot& host = *page.host_slot;
  core::SwitchCells& cells = *page.cells;
  switch (const auto effect = core::setting_effect(key); effect) {
    case core::SettingEffect::Server: cells.switch_server(settings.server); break;
    case core::SettingEffect::HostOnOff:
      host.enabled.store(settings.host_enabled);
      host.restart.notify_one();
      break;
    case core::SettingEffect::Autostart:
      // The logon entry starts in the tray only while "Start in the tray" is on.
      if (auto written = platform::set_autostart(page.places.platform, settings.start_with_windows,
                                                 settings.start_hidden);
          !written)
        page.log.line("interfaz: no se pudo cambiar el arranque con la sesión: " + written.error().detail);
      break;
    case core::SettingEffect::HostLive:
    case core::SettingEffect::HostRestart: host_setting_changed(host, effect, key, settings); break;
    case core::SettingEffect::Kept: break;
  }
}

// The settings as the page reads them. While the server is still the built-in address no phone
// has been named, and the home screen says so rather than call it the user's choice.
core::JsonObject page_settings(const core::UserSettings& settings) {
  core::JsonObject json;
  json.members_of(core::settings_json(settings));
  if (core::trim_unicode_space(settings.server) == core::default_server) json.flag("serverBuiltIn", true);
  return json;
}

std::string page_settings_json(const core::UserSettings& settings) { return page_settings(settings).done(); }

// A change refused: the settings as they stay, why, and the reason's key when there is one.
std::string refused_setting(const core::UserSettings& settings, std::string_view error, std::string_view reason = {}) {
  core::JsonObject reply;
  reply.flag("ok", false).raw("config", page_settings_json(settings)).text("error", error);
  if (!reason.empty()) reply.text("reason", reason);
  return reply.done();
}

// The page's text key for a refused save, so the page says it in its own language; none for a
// kind it has no words for, which it shows as said.
std::string_view save_fault_key(core::SaveFault fault) {
  switch (fault) {
    case core::SaveFault::NoDataFolder: return "set.save.err.noDataFolder";
    case core::SaveFault::TooLarge: return "set.save.err.tooLarge";
    case core::SaveFault::Unreadable: return "set.save.err.unreadable";
    case core::SaveFault::Create: return "set.save.err.create";
    case core::SaveFault::Write: return "set.save.err.write";
    case core::SaveFault::Sync: return "set.save.err.sync";
    case core::SaveFault::Close: return "set.save.err.close";
    case core::SaveFault::Rename: return "set.save.err.rename";
    case core::SaveFault::Other: break;
  }
  return {};
}

// A save refused: its text, and beside it the key and the parts its words name.
std::string refused_save(const core::UserSettings& settings, const core::SaveError& error) {
  core::JsonObject reply;
  reply.flag("ok", false).raw("config", page_settings_json(settings)).text("error", error.detail);
  if (auto key = save_fault_key(error.fault); !key.empty()) {
    core::JsonObject values;
    values.text("file", error.file).text("why", error.why);
    if (error.fault == core::SaveFault::TooLarge)
      values.text("size", std::to_string(error.size)).text("limit", std::to_string(core::store_size_limit));
    reply.text("key", key).raw("values", values.done());
  }
  return reply.done();
}

// The page's text key for why a settings file was set aside; none for a reason it shows as said.
std::string_view aside_key(core::StoreFault fault) {
  switch (fault) {
    case core::StoreFault::TooLarge: return "set.note.why.tooLarge";
    case core::StoreFault::NotText: return "set.note.why.notText";
    case core::StoreFault::Other: break;
  }
  return {};
}

// The load's notes as the page reads them, a set-aside file's with the key of its reason.
std::string page_notes_json(const std::vector<core::SettingsNote>& notes) {
  std::string json = "[";
  for (const auto& note : notes) {
    if (json.size() > 1) json.push_back(',');
    auto alone = core::settings_notes_json({note});
    core::JsonObject one;
    one.members_of(std::string_view(alone).substr(1, alone.size() - 2));
    if (auto key = aside_key(note.why); note.kind == "setAside" && !key.empty()) {
      one.text("key", key);
      if (note.why == core::StoreFault::TooLarge)
        one.raw("values", core::JsonObject().text("limit", std::to_string(note.limit)).done());
    }
    json += one.done();
  }
  json.push_back(']');
  return json;
}

// Blocking: the save writes and flushes config.ini (and the autostart entry).
std::string config_set_job(const std::string& key, const std::string& value, const PageParts& page) {
  auto& store = *page.settings;
  // A server that could never be reached is refused with the reason the page shows beside the
  // field; an empty one changes nothing, as before.
  if (key == "server" && !core::trim_unicode_space(value).empty()) {
    if (auto fault = core::server_address_fault(value))
      return refused_setting(store.load(), core::server_fault_text(*fault, value), core::server_fault_key(*fault));
  }
  auto refused = core::setting_too_long(key, value);
  if (!refused) refused = core::setting_value_refused(key, value);
  if (refused) return refused_setting(store.load(), *refused);
  auto edit = store.edit([&](core::UserSettings& settings) { return core::set_setting(settings, key, value); });
  if (edit.changed) {
    if (!edit.saved) {
      // Claiming success would show a value the next load loses; nothing else acts on it either.
      page.log.line(fmt::format("interfaz: no se pudo guardar la opción {} en config.ini ({}); se descarta", key,
                                edit.saved.error().detail));
      return refused_save(store.load(), edit.saved.error());
    }
    after_setting(key, edit.settings, page);
  }
  return core::JsonObject().flag("ok", edit.changed).raw("config", page_settings_json(edit.settings)).done();
}

// The settings, with what the load did to them that the window says once (a file set aside, a
// value out of range) in "notes" when there is any.
std::string config_reply(core::SettingsStore& store) {
  core::JsonObject json = page_settings(store.load());
  auto notes = store.take_notes();
  if (!notes.empty()) json.raw("notes", page_notes_json(notes));
  return json.done();
}

// On the blocking pool: a slow disk stalls this request only, never the workers every other
// request and the streaming host share.
asio::awaitable<std::string> config_set(UiServices& s, std::string_view query) {
  auto key = url_decode(query_raw(query, "key=").value_or(""));
  auto value = url_decode(query_raw(query, "value=").value_or(""));
  auto job = core::spawn_blocking(*s.options->pool, [key = std::move(key), value = std::move(value), page = s.page] {
    return config_set_job(key, value, page);
  });
  co_return co_await std::move(job);
}

std::string pair(UiServices& s, std::string_view target) {
  auto code = query_param(target, "code");
  bool six_digits = code.size() == 6 &&
                    std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!six_digits) return error_reply("6 dígitos");
  set_pairing_code(*s.page.pairing_code, code);
  publish_pairing_cleared(s.page.events);
  return std::string(ok_true);
}

std::string peers(UiServices& s) {
  auto slot = load_link_store(s.page.link_store, s.page.places, s.page.log);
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
  return ok_flag(written && *written && **written);
}

asio::awaitable<std::string> update(UiServices& s, std::string_view query) {
  auto op = query_raw(query, "op=").value_or("");
  if (!s.options->neighbours.update) co_return std::string("{\"error\":\"sin actualizador\"}");
  auto replying = s.options->neighbours.update(op);
  co_return co_await std::move(replying);
}

}  // namespace

asio::awaitable<UiReply> run_bridge_route(UiServices& s, const RouteCall& call) {
  const auto& target = call.target;
  auto query = query_of(target);
  auto json = [&](std::string body) { return json_reply(body, call.origin); };
  switch (call.route) {
    // Over TCP the page comes without the token: only the program's own window, which loads it
    // from memory, gets one written in.
    case UiRoute::Page: co_return page_reply(build_ui_page(call.port, ""));
    case UiRoute::AppJs: s.diag->appjs_count.fetch_add(1); co_return script_reply(build_app_js(call.port));
    case UiRoute::Background: co_return background_reply(std::string(background_picture()));
    case UiRoute::Activate:
      if (s.options->neighbours.show_window) s.options->neighbours.show_window();
      co_return json(std::string(ok_true));
    case UiRoute::Diag: co_return plain_text_reply(diag_text(*s.diag, co_await report_facts(s)), call.origin);
    case UiRoute::JsOk: count_jsok(*s.diag, target); co_return empty_reply();
    case UiRoute::Err: record_err(*s.diag, target); co_return empty_cors_reply(call.origin);
    case UiRoute::JsErr: {
      auto message = url_decode(query_raw(query, "msg=").value_or(""));
      if (!message.empty()) s.page.log.line("interfaz: ERROR de JavaScript — " + first_chars(message, 400));
      co_return json(std::string(ok_true));
    }
    case UiRoute::Note: {
      auto note_text = drop_control_chars(url_decode(query_raw(query, "t=").value_or("")));
      s.page.log.line("nota: " + first_chars(note_text, 300));
      co_return json(std::string(ok_true));
    }
    case UiRoute::Select: {
      auto vid = query_param_hex16(target, "vid");
      auto pid = query_param_hex16(target, "pid");
      if (!vid || !pid) co_return json(error_reply("vid/pid no válidos"));
      s.page.cells->select_device(*vid, *pid);
      s.page.log.line(fmt::format("interfaz: seleccionado el dispositivo {:04x}:{:04x}", *vid, *pid));
      co_return json(std::string(ok_true));
    }
    case UiRoute::UiState: {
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
    case UiRoute::Config: co_return json(config_reply(*s.page.settings));
    case UiRoute::ConfigSet: {
      auto set_answer = config_set(s, query);
      co_return json(co_await std::move(set_answer));
    }
    case UiRoute::Pair: co_return json(pair(s, target));
    case UiRoute::Peers: co_return json(peers(s));
    case UiRoute::PeersForget: co_return json(forget_peer(s, target));
    case UiRoute::Update: {
      auto update_answer = update(s, query);
      co_return json(co_await std::move(update_answer));
    }
    default: co_return page_reply(build_ui_page(call.port, ""));
  }
}

}  // namespace larkspool::client_vh
