// The settings routes: the page reads the settings and saves one.
#include "client-vh/web/routes/settings_routes.h"

#include <fmt/format.h>

#include "client-vh/context/cells.h"
#include "client-vh/web/routes/host_setting_change.h"
#include "client-vh/web/routes/query_readers.h"
#include "core/async/blocking_pool.h"
#include "core/net/server_address_text.h"
#include "core/settings/settings.h"
#include "core/settings/settings_store.h"
#include "core/text/json_writer.h"
#include "core/text/utf8.h"
#include "platform/desktop/autostart.h"

namespace larkspool::client_vh {

namespace {

// What saving a setting changes while the program runs: the phone server and the logon entry
// are the bridge's own; every other setting is the streaming host's to act on, or read again
// where it is used.
void after_setting(std::string_view key, const core::UserSettings& settings, const PageParts& page) {
  if (key == "server") {
    page.cells->switch_server(settings.server);
  } else if (key == "start_with_windows" || key == "start_hidden") {
    // The logon entry starts in the tray only while "Start in the tray" is on.
    if (auto written = platform::set_autostart(page.places.platform, settings.start_with_windows,
                                               settings.start_hidden);
        !written)
      page.log.line("interfaz: no se pudo cambiar el arranque con la sesión: " + written.error().detail);
  } else {
    host_setting_changed(*page.host_slot, key, settings);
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
    // The page says the system's reason in its own language.
    if (!error.why_key.empty()) values.text("whyKey", error.why_key);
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
    if (auto key = aside_key(note.why); note.kind == core::SettingsNoteKind::SetAside && !key.empty()) {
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

}  // namespace

asio::awaitable<UiReply> run_settings_route(UiServices& s, const RouteCall& call) {
  if (call.route == UiRoute::ConfigSet) {
    auto set_answer = config_set(s, query_of(call.target));
    co_return json_reply(co_await std::move(set_answer), call.origin);
  }
  co_return json_reply(config_reply(*s.page.settings), call.origin);
}

}  // namespace larkspool::client_vh
