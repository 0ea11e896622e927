// A ready update: the updater downloads and verifies it, and the user installs it. Nothing
// downloaded is run: the program would run it as the user, from a folder the user writes.
#include <fmt/format.h>

#include "client-vh/update/updater.h"
#include "core/log/log.h"

namespace larkspool::client_vh {

namespace fs = std::filesystem;

void Updater::put_back(ReadyUpdate ready) {
  ready_update_.with([&](std::optional<ReadyUpdate>& cell) { cell = std::move(ready); });
}

// Takes the update out of the cell first, so the lock isn't held during the request and the
// hashing; until it is put back, the status shows nothing ready.
std::optional<fs::path> Updater::confirm_ready_update() {
  auto taken = ready_update_.with([](std::optional<ReadyUpdate>& cell) { return std::exchange(cell, std::nullopt); });
  if (!taken || !*taken) return std::nullopt;
  ReadyUpdate ready = std::move(**taken);
  const std::string& version = ready.offer.version;
  std::error_code ec;

  auto again = update_check(config_.service);
  if (!again) {
    // version refers into ready, so this line has to be built before put_back moves ready away.
    config_.log.line("update: no se pudo re-confirmar " + version + ", se pospone: " + again.error().detail);
    put_back(std::move(ready));
    return std::nullopt;
  }
  // No offer and an offer of another version are treated alike: with 1.4 held and 1.5 now offered,
  // the 1.4 file is deleted and a later check has to fetch 1.5.
  if (!*again || (*again)->version != version) {
    config_.log.line("update: " + version + " ya no se ofrece (apagada); descartada, no se instala");
    fs::remove(ready.installer, ec);
    return std::nullopt;
  }
  // Hashes the file as it is on disk now; one that can't be read is dropped like one whose digest
  // differs.
  auto digest = file_sha256_hex(ready.installer);
  if (!digest || *digest != ready.offer.sha256) {
    config_.log.line("update: el fichero descargado ya no verifica; descartado");
    fs::remove(ready.installer, ec);
    return std::nullopt;
  }
  // Copied before ready is moved back into the cell.
  fs::path file = ready.installer;
  put_back(std::move(ready));
  return file;
}

std::string ready_update_text(std::string_view version, const fs::path& file) {
  return fmt::format("{} descargada y verificada en {}: instálala tú (en Linux el programa no ejecuta lo que descarga)",
                     version, file.string());
}

UpdateResult<std::pair<std::string, fs::path>> Updater::install_ready_update() {
  // The lock yields an optional around the optional version; value_or flattens them, so a broken
  // cell reads as nothing to install.
  auto version = ready_update_
                     .with([](std::optional<ReadyUpdate>& cell) -> std::optional<std::string> {
                       if (!cell) return std::nullopt;
                       return cell->offer.version;
                     })
                     .value_or(std::nullopt);
  auto refused = [](core::Errc code, std::string text, UpdateFault fault) {
    return std::unexpected(UpdateError(core::Error{code, std::move(text)}, fault));
  };
  if (!version) return refused(core::Errc::not_found, "nada que instalar", UpdateFault::NothingToInstall);
  // Asked before confirming, so a refusal during a session sends no request and leaves the ready
  // update untouched.
  if (session_running()) return refused(core::Errc::refused, "hay una sesión en marcha", UpdateFault::SessionRunning);
  auto file = confirm_ready_update();
  // This also answers a postponed confirmation, where the update went back into the cell and a
  // later attempt can succeed.
  if (!file) return refused(core::Errc::refused, "la actualización ya no está lista", UpdateFault::NoLongerReady);
  config_.log.line("update: " + ready_update_text(*version, *file));
  return std::pair{std::move(*version), std::move(*file)};
}

}  // namespace larkspool::client_vh
