// Which backend serves the displays, and the factory.
#include "platform/display/display_system.h"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/files/paths.h"
#include "platform/display/detail/no_displays.h"
#include "platform/display/detail/x_backend.h"
#include "platform/display/detail/x_server.h"
#include "platform/options.h"

namespace larkspool::platform {

namespace {

// Turns the X probe into a choice: x_display is filled only when XRandR serves, and on the other
// paths why carries the reason that no_displays_reason later shows the user.
DisplayBackendChoice probe(const std::string& x_display) {
  if (x_display.empty()) return {DisplayBackend::Absent, "no hay servidor X (DISPLAY está vacío)", {}};
  auto probe = detail::probe_x_randr(x_display);
  if (!probe.serves) return {DisplayBackend::Absent, probe.why, {}};
  return {DisplayBackend::XRandr, probe.why, x_display};
}

}  // namespace

DisplayBackendChoice display_backend(const PlatformOptions& options) {
  // A handed system is answered ahead of the cache, so it takes no lock and leaves no entry
  // behind.
  if (options.handed_displays) return {DisplayBackend::Handed, options.handed_displays->name(), {}};
  // The program hands the same X display everywhere: its server is asked once.
  static std::mutex mutex;
  // Entries are not dropped, Absent ones included: a display that failed its first probe stays
  // Absent until the process ends.
  static std::map<std::string, DisplayBackendChoice> probed;
  // Held through the probe too, so threads asking together for a new display probe it once; the
  // rest wait.
  std::lock_guard lock(mutex);
  auto found = probed.find(options.x_display);
  if (found == probed.end()) found = probed.emplace(options.x_display, probe(options.x_display)).first;
  return found->second;
}

std::string display_backend_line(const DisplayBackendChoice& choice) {
  switch (choice.backend) {
    case DisplayBackend::XRandr:
      return fmt::format("pantalla: las pantallas son las salidas de X en {} por XRandR ({})", choice.x_display,
                         choice.why);
    case DisplayBackend::Handed: return fmt::format("pantalla: las pantallas son las de {}", choice.why);
    case DisplayBackend::Absent: break;
  }
  // With an empty DISPLAY this gives "pantalla: el programa no puede mostrar, cambiar ni capturar
  // pantallas: no hay servidor X (DISPLAY está vacío)".
  return "pantalla: " + no_displays_reason(choice);
}

std::string no_displays_reason(const DisplayBackendChoice& choice) {
  return fmt::format("el programa no puede mostrar, cambiar ni capturar pantallas: {}", choice.why);
}

std::filesystem::path virtual_display_root(const PlatformOptions& options) {
  // A set vdd_root is the driver's folder itself; the subfolder name is added only to the data
  // folder.
  if (!options.vdd_root.empty()) return options.vdd_root;
  auto folder = options.data ? core::data_folder_or_place(*options.data) : core::unusable_data_folder();
  return folder / "VirtualDisplayDriver";
}

std::unique_ptr<DisplaySystem> open_display_system(DisplaySystemOptions options) {
  if (auto handed = options.platform.handed_displays) return handed->open(options);
  auto choice = display_backend(options.platform);
  // Handed cannot reach this test, having returned above, so what is not XRandR here is Absent.
  if (choice.backend == DisplayBackend::XRandr)
    return detail::open_x_displays(std::move(options), std::move(choice.x_display));
  return detail::open_no_displays(no_displays_reason(choice));
}

}  // namespace larkspool::platform
