// Which backend serves the displays, chosen once for the platform options, and the factory.
#include "platform/display/display_system.h"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "platform/display/detail/x_backend.h"
#include "platform/display/detail/x_server.h"
#include "platform/display/emulated/detail/emulated_backend.h"
#include "platform/options.h"

namespace larkspool::platform {

namespace {

DisplayBackendChoice choose(const PlatformOptions& options) {
  if (options.displays == "emulated") return {DisplayBackend::Emulated, "lo pide LARKSPOOL_DISPLAYS", {}};
  if (options.x_display.empty()) return {DisplayBackend::Emulated, "no hay DISPLAY", {}};
  auto probe = detail::probe_x_randr(options.x_display);
  if (!probe.serves) return {DisplayBackend::Emulated, probe.why, {}};
  return {DisplayBackend::XRandr, probe.why, options.x_display};
}

}  // namespace

DisplayBackendChoice display_backend(const PlatformOptions& options) {
  // The program hands the same options everywhere: the choice is made once for them.
  static std::mutex mutex;
  static std::optional<std::pair<std::string, std::string>> chosen_for;
  static DisplayBackendChoice chosen;
  std::pair<std::string, std::string> key{options.displays, options.x_display};
  std::lock_guard lock(mutex);
  if (chosen_for != key) {
    chosen = choose(options);
    chosen_for = key;
  }
  return chosen;
}

std::string display_backend_line(const DisplayBackendChoice& choice) {
  if (choice.backend == DisplayBackend::XRandr)
    return fmt::format("pantalla: las pantallas son las salidas de X en {} por XRandR ({})", choice.x_display,
                       choice.why);
  return fmt::format("pantalla: las pantallas son las del sistema emulado ({})", choice.why);
}

bool is_virtual_display_name(std::string_view name) {
  auto lower = core::ascii_lowercase(name);
  for (std::string_view marker : {"pantalla virtual", "virtual display", "idd", "usb display", "virtual monitor",
                                  "parsec virtual", "vdd", "sudovda", "sudomaker", "amyuni", "indirect display"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::unique_ptr<DisplaySystem> open_display_system(DisplaySystemOptions options) {
  auto choice = display_backend(options.platform);
  if (choice.backend == DisplayBackend::XRandr)
    return detail::open_x_displays(std::move(options), std::move(choice.x_display));
  return detail::open_emulated_displays(std::move(options));
}

}  // namespace larkspool::platform
