// Host-state actions of the interface.
#include "client-vh/web/routes/host_actions.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text/ascii.h"
#include "core/text/json_writer.h"
#include "platform/options.h"
#include "stream-host/contract/stream_shared.h"
#include "stream-host/state/app_program.h"

namespace larkspool::client_vh {

namespace sh = stream_host;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_found = "host.apps.error.notFound";
constexpr std::string_view protected_entry = "host.apps.error.protected";
constexpr std::string_view too_many = "host.apps.error.tooMany";
constexpr std::string_view bad_title = "host.apps.error.badTitle";
constexpr std::string_view duplicate_title = "host.apps.error.duplicateTitle";
constexpr std::string_view bad_path = "host.apps.error.badPath";
constexpr std::string_view spawn_failure = "host.apps.error.spawn";

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

bool is_png_file(const std::string& path) {
  std::error_code ec;
  return has_png_extension(path) && fs::is_regular_file(fs::path(path), ec);
}

// Writes apps.json; on failure the store goes back to `before` and the page is told.
std::optional<std::string> save_or_undo(sh::AppStore& store, sh::AppStore before) {
  auto saved = sh::save_apps_json(store);
  if (saved) return std::nullopt;
  core::log_line(fmt::format("interfaz: no se pudo guardar la lista de aplicaciones ({}); el cambio se deshace",
                             saved.error().detail));
  store = std::move(before);
  return std::string(spawn_failure);
}

}  // namespace

bool has_png_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return core::equal_ignoring_ascii_case(name.substr(dot + 1), "png");
}

std::optional<AppKeyResult> host_apps_save(sh::HostHandle* host, sh::AppEntry entry) {
  if (host == nullptr) return std::nullopt;
  auto result = host->shared->apps.with([&](sh::AppStore& store) -> AppKeyResult {
    auto clean = sh::sanitize_app_entry(std::move(entry));
    auto refuse = [](std::string_view key) { return AppKeyResult(std::unexpect, std::string(key)); };
    if (clean.title.empty()) return refuse(bad_title);
    // A program is kept by the path that was checked, so a launch starts what was saved.
    auto program = sh::resolve_app_target(clean.target, platform::platform_options().search_path);
    if (!program) return refuse(sh::program_fault_key(program.error()));
    clean.target = std::move(*program);
    if (!clean.working_dir.empty() && !is_folder(clean.working_dir)) return refuse(bad_path);
    if (!clean.image.empty() && !is_png_file(clean.image)) return refuse(bad_path);
    if (clean.id == sh::desktop_app_id) return refuse(protected_entry);
    if (core::equal_ignoring_ascii_case(clean.title, store.desktop.title)) return refuse(duplicate_title);
    for (const auto& listed : store.list)
      if (listed.id != clean.id && core::equal_ignoring_ascii_case(listed.title, clean.title))
        return refuse(duplicate_title);
    sh::AppStore before = store;
    if (clean.id != 0) {
      auto found = std::find_if(store.list.begin(), store.list.end(),
                                [&](const sh::AppEntry& e) { return e.id == clean.id; });
      if (found == store.list.end()) return refuse(not_found);
      *found = clean;
    } else {
      if (store.list.size() >= sh::max_stored_apps) return refuse(too_many);
      clean.id = store.next_id++;
      store.list.push_back(clean);
    }
    if (auto failure = save_or_undo(store, std::move(before))) return refuse(*failure);
    return clean.id;
  });
  if (!result) return AppKeyResult(std::unexpect, std::string(spawn_failure));
  return std::move(*result);
}

std::optional<core::Expected<void, std::string>> host_apps_remove(sh::HostHandle* host, std::uint32_t id) {
  using Removed = core::Expected<void, std::string>;
  if (host == nullptr) return std::nullopt;
  auto result = host->shared->apps.with([&](sh::AppStore& store) -> Removed {
    if (id == sh::desktop_app_id) return Removed(std::unexpect, std::string(protected_entry));
    sh::AppStore before = store;
    auto gone = std::erase_if(store.list, [&](const sh::AppEntry& e) { return e.id == id; });
    if (gone == 0) return Removed(std::unexpect, std::string(not_found));
    if (auto failure = save_or_undo(store, std::move(before))) return Removed(std::unexpect, *failure);
    return {};
  });
  if (!result) return Removed(std::unexpect, std::string(spawn_failure));
  return std::move(*result);
}

std::optional<std::string> host_apps_json(sh::HostHandle* host) {
  if (host == nullptr) return std::nullopt;
  auto text = host->shared->apps.with([](sh::AppStore& store) {
    std::string out = "{\"apps\":[";
    auto add = [&](const sh::AppEntry& e, bool first) {
      if (!first) out.push_back(',');
      out += fmt::format(
          "{{\"id\":{},\"title\":{},\"target\":{},\"args\":{},\"workingDir\":{},\"image\":{},"
          "\"closeWithSession\":{},\"desktop\":{}}}",
          e.id, core::json_escape_into(e.title), core::json_escape_into(e.target), core::json_escape_into(e.args),
          core::json_escape_into(e.working_dir), core::json_escape_into(e.image),
          e.close_with_session ? "true" : "false", e.id == sh::desktop_app_id ? "true" : "false");
    };
    add(store.desktop, true);
    for (const auto& e : store.list) add(e, false);
    return out + "]}";
  });
  return text.value_or("{\"apps\":[]}");
}

std::optional<std::vector<ClientRow>> host_clients_list(sh::HostHandle* host) {
  if (host == nullptr) return std::nullopt;
  auto rows = host->shared->paired.with([](sh::PairedClients& clients) {
    std::vector<ClientRow> out;
    for (const auto& [id, c] : clients.by_unique_id)
      out.push_back({id, c.device_name, c.trusted, c.paired_unix, c.last_seen_unix});
    return out;
  });
  return rows.value_or(std::vector<ClientRow>{});
}

namespace {

// Changes one client and writes paired.json; a failed write puts the list back.
template <class Change>
bool change_client(sh::HostHandle* host, std::string_view uniqueid, Change change) {
  if (host == nullptr) return false;
  auto found = host->shared->paired.with([&](sh::PairedClients& clients) {
    auto it = clients.by_unique_id.find(std::string(uniqueid));
    if (it == clients.by_unique_id.end()) return false;
    sh::PairedClients before = clients;
    change(clients, it);
    if (auto written = sh::write_paired_json(clients, host->shared->config.paired_path); !written) {
      core::log_line(
          fmt::format("interfaz: no se pudo guardar la lista de clientes emparejados ({}); el cambio se deshace",
                      written.error().detail));
      clients = std::move(before);
      return false;
    }
    return true;
  });
  return found.value_or(false);
}

}  // namespace

bool host_trust_client(sh::HostHandle* host, std::string_view uniqueid, bool on) {
  return change_client(host, uniqueid, [on](sh::PairedClients&, auto it) { it->second.trusted = on; });
}

bool host_forget_client(sh::HostHandle* host, std::string_view uniqueid) {
  return change_client(host, uniqueid, [](sh::PairedClients& clients, auto it) { clients.by_unique_id.erase(it); });
}

bool host_decide_request(sh::HostHandle* host, std::string_view id, bool accept) {
  if (host == nullptr) return false;
  return sh::answer_pending_admission(*host->shared, id, accept ? 0 : 1);
}

std::optional<std::optional<sh::PendingAdmissionView>> host_pending_request(sh::HostHandle* host) {
  if (host == nullptr) return std::nullopt;
  return sh::pending_admission_snapshot(*host->shared);
}

bool host_end_session(sh::HostHandle* host) {
  if (host == nullptr) return false;
  return host->commands.send(sh::SessionCommand{sh::SessionCommand::Cancel{}});
}

std::string_view speaker_channel_name(std::uint32_t index) {
  static constexpr std::string_view names[] = {"FL", "FR", "C", "LFE", "BL", "BR", "SL", "SR"};
  return index < 8 ? names[index] : "?";
}

ToneOutcome host_speaker_tone(sh::HostHandle* host, std::uint32_t channel, std::uint32_t ms) {
  if (host == nullptr) return ToneOutcome::NoHost;
  auto audio = host->shared->session_audio.get().value_or(nullptr);
  if (!audio) return ToneOutcome::Refused;
  auto channels = sh::session_record_snapshot(*host->shared).audio_channels;
  if (channel >= channels) return ToneOutcome::Refused;
  core::log_line(fmt::format(
      "prueba de altavoces: tono de 660 Hz POR EL CABLE, solo canal {} ({}), {} ms, en una sesión de {} canales",
      channel, speaker_channel_name(channel), ms, channels));
  std::uint32_t frames = std::min(std::max(ms, 120u), 4000u) / 5;
  audio->tone_request.set(sh::ToneRequest{channel + 1, frames, frames});
  return ToneOutcome::Queued;
}

}  // namespace larkspool::client_vh
