// Installing a ready update: the idle step, the install button and quitting, all through
// apply_ready_update.
#include <sys/stat.h>

#include "client-vh/update/updater.h"
#include "core/async/task.h"
#include "core/files/durable_file.h"
#include "core/files/private_files.h"
#include "core/log.h"
#include "core/text/json_writer.h"
#include "platform/process/process.h"

namespace larkspool::client_vh {

namespace fs = std::filesystem;

std::string update_attempt_text(std::string_view to, std::uint64_t at) {
  // Escaped like every JSON text the program writes; plain versions come out as they are.
  std::string text = "{\"from\":";
  core::append_json_string(text, program_version);
  text += ",\"to\":";
  core::append_json_string(text, to);
  text += ",\"at\":" + std::to_string(at) + "}";
  return text;
}

core::Result<void> launch_installer(const fs::path& installer, const fs::path& updates_folder) {
  std::error_code ec;
  fs::path program = fs::absolute(installer, ec);
  if (ec) program = installer;
  fs::path log = fs::absolute(updates_folder / install_log_file, ec);
  if (ec) log = updates_folder / install_log_file;
  if (::chmod(program.c_str(), 0700) != 0) return core::fail_errno(core::Errc::io, "chmod " + program.string());
  // An argument vector: the path goes as one argument whatever it holds; no shell reads it.
  auto started = platform::spawn_process_group(program.string(), {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                                  "/CLOSEAPPLICATIONS", "/LOG=" + log.string()});
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

void Updater::write_update_attempt(std::string_view version) {
  if (!config_.updates_dir) return;
  (void)core::make_private_folder(*config_.updates_dir);
  auto written = core::write_file_synced(*config_.updates_dir / update_state_file,
                                         update_attempt_text(version, config_.clock->unix_seconds()),
                                         core::private_file_mode);
  // The marker only lets the next start say how the attempt went; the install goes on without it.
  if (!written)
    core::log_line("update: no se pudo anotar el intento: " + core::describe_file_failure(written.error()).detail);
}

void Updater::put_back(ReadyUpdate ready) {
  ready_update_.with([&](std::optional<ReadyUpdate>& cell) { cell = std::move(ready); });
}

bool Updater::apply_ready_update() {
  auto taken = ready_update_.with([](std::optional<ReadyUpdate>& cell) { return std::exchange(cell, std::nullopt); });
  if (!taken || !*taken) return false;
  ReadyUpdate ready = std::move(**taken);
  const std::string& version = ready.offer.version;
  std::error_code ec;

  auto again = update_check(config_.service);
  if (!again) {
    core::log_line("update: no se pudo re-confirmar " + version + ", se pospone: " + again.error().detail);
    put_back(std::move(ready));
    return false;
  }
  if (!*again || (*again)->version != version) {
    core::log_line("update: " + version + " ya no se ofrece (apagada); descartada, no se instala");
    fs::remove(ready.installer, ec);
    return false;
  }
  auto digest = file_sha256_hex(ready.installer);
  if (!digest || *digest != ready.offer.sha256) {
    core::log_line("update: el fichero descargado ya no verifica; descartado");
    fs::remove(ready.installer, ec);
    return false;
  }

  write_update_attempt(version);
  core::log_line("update: lanzando instalador de " + version);
  fs::path folder = config_.updates_dir.value_or(ready.installer.parent_path());
  if (auto launched = launch_installer(ready.installer, folder); !launched) {
    // Nothing ran: no marker to misreport at the next start. The verified file stays, so the
    // next check makes it ready again without fetching it.
    core::log_line("update: no se pudo lanzar el instalador: " + launched.error().detail);
    fs::remove(folder / update_state_file, ec);
    return false;
  }
  return true;
}

asio::awaitable<void> Updater::apply_update_when_idle() {
  // Absent: nothing ready, or the cell is broken.
  std::optional<bool> mandatory = ready_update_
                                      .with([](std::optional<ReadyUpdate>& cell) -> std::optional<bool> {
                                        if (!cell) return std::nullopt;
                                        return cell->offer.mandatory;
                                      })
                                      .value_or(std::nullopt);
  if (!mandatory) co_return;

  // Either kind of session holds every install, mandatory or not.
  if (config_.neighbours.streaming_session()) {
    streaming_seen_at_.store(config_.clock->unix_seconds());
    co_return;
  }
  if (config_.neighbours.attachment_active()) co_return;

  if (!*mandatory) {
    if (config_.neighbours.window_open()) co_return;
    std::uint64_t now = config_.clock->unix_seconds();
    if (now == 0) co_return;  // a clock before 1970 cannot tell idle time
    std::uint64_t ended = std::max(config_.neighbours.attachment_ended_at(), streaming_seen_at_.load());
    std::uint64_t idle = ended > now ? 0 : now - ended;
    if (idle < idle_before_install_seconds) co_return;
  }

  bool launched = false;
  try {
    launched = co_await core::spawn_blocking(config_.pool(), [this] { return apply_ready_update(); });
  } catch (...) {
    core::log_unless_cancelled(std::current_exception());
    co_return;
  }
  if (!launched) co_return;
  core::log_line("update: instalador lanzado (inactivo); saliendo para actualizar");
  config_.end_process();
}

core::Result<void> Updater::install_update_now() {
  bool ready = ready_update_.with([](std::optional<ReadyUpdate>& cell) { return cell.has_value(); }).value_or(false);
  if (!ready) return core::fail(core::Errc::not_found, "nada que instalar");
  if (session_running()) return core::fail(core::Errc::refused, "hay una sesión en marcha");
  if (!apply_ready_update()) return core::fail(core::Errc::refused, "no se pudo lanzar el instalador");
  return {};
}

void Updater::apply_update_on_exit() { (void)apply_ready_update(); }

}  // namespace larkspool::client_vh
