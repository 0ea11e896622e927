// The tray icon as a file the tray host reads: it takes an icon by file name, not by pixels.
#include "platform/desktop/detail/tray_icon_file.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/files/private_files.h"

namespace larkspool::platform::detail {

namespace {

// Saves the icon as "<folder>/<name>.png" through a .tmp file, so the tray host never reads half of
// one; the system's reason when the folder cannot take it.
std::optional<std::string> save_icon(GdkPixbuf* pixbuf, const std::filesystem::path& folder, const std::string& name) {
  if (auto made = core::make_private_folder(folder); !made) return made.error().detail;
  std::error_code ec;
  auto file = folder / (name + ".png");
  auto partial = folder / (name + ".png.tmp");
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr)) {
    std::string why = error ? error->message : "?";
    if (error) g_error_free(error);
    std::filesystem::remove(partial, ec);
    return why;
  }
  // The toolkit makes the file as the umask leaves it; like every file of ours it is the user's alone.
  std::filesystem::permissions(partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  std::filesystem::rename(partial, file, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return ec.message();
  }
  return std::nullopt;
}

}  // namespace

// Where the tray host can read the icon: the setup's folder, else this user's runtime folder, else
// a fresh folder of our own in the temp folder (never a fixed name there, which another user could
// have made first). None when nothing takes it: the tray shows the host's stand-in picture. A folder
// that refused it is said once in `log`.
std::optional<std::filesystem::path> place_tray_icon(const DesktopSetup& setup, const core::Log& log) {
  if (setup.tray_icon_rgba.size() != 64 * 64 * 4) {
    if (setup.icon_folder.empty()) return std::nullopt;
    return setup.icon_folder;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(setup.tray_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 64, 64, 64 * 4,
                                               nullptr, nullptr);
  auto name = setup.tray_id + "-tray";
  std::optional<std::filesystem::path> placed;
  std::string refused;
  auto attempt = [&](const std::filesystem::path& folder) {
    auto why = save_icon(pixbuf, folder, name);
    if (!why) {
      placed = folder;
    } else if (refused.empty()) {
      refused = fmt::format("{} ({})", folder.string(), *why);
    }
    return !why;
  };
  bool done = !setup.icon_folder.empty() && attempt(setup.icon_folder);
  if (!done) {
    const auto& runtime = setup.runtime_folder;
    if (runtime.is_absolute()) done = attempt(runtime / (setup.tray_id + "-icons"));
  }
  if (!done) {
    std::error_code ec;
    auto pattern = (std::filesystem::temp_directory_path(ec) / (setup.tray_id + "-icons-XXXXXX")).string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
      done = attempt(pattern);
      if (!done) std::filesystem::remove_all(pattern, ec);
    }
  }
  g_object_unref(pixbuf);
  if (!refused.empty()) {
    log.line(placed
                 ? fmt::format("icono de bandeja: no se pudo guardar en {}; se usa {}", refused, placed->string())
                 : fmt::format("icono de bandeja: no se pudo guardar en {}; la bandeja sigue sin su dibujo", refused));
  }
  return placed;
}

}  // namespace larkspool::platform::detail
