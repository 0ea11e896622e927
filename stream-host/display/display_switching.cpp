// The switching primitives on the platform's display calls.
#include "stream-host/display/display_switching.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "platform/display/displays.h"
#include "stream-host/contract/display_enumeration.h"

namespace larkspool::stream_host {

namespace {

// A position moved by another, held at the range's ends: the display system's positions are not
// checked anywhere before this.
std::int32_t offset_position(std::int32_t position, std::int32_t origin) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{position} - origin,
                                                            std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

core::Expected<void, std::string> set_display_hdr(std::string_view device, bool on) {
  auto config = query_display_paths();
  if (!config) return std::unexpected(config.error());
  for (const auto& path : config->paths) {
    if ((path.flags & platform::displayconfig_path_active) == 0) continue;
    if (!equal_ignoring_ascii_case(display_source_name(path), device)) continue;
    if (auto code = platform::display_config_set_advanced_color(path.target_id, on); code != 0)
      return std::unexpected(fmt::format("el sistema de pantallas rechazó {} el HDR en {}: código {}",
                                         on ? "encender" : "apagar", device, code));
    return {};
  }
  return std::unexpected(fmt::format("no hay ninguna pantalla encendida llamada {}", device));
}

core::Expected<std::uint32_t, std::string> set_display_active(std::string_view monitor, bool attach) {
  auto config = query_display_paths();
  if (!config) return std::unexpected(config.error());
  auto wanted = core::ascii_lowercase(monitor);
  std::uint32_t changed = 0;
  bool attached_one = false;
  for (auto& path : config->paths) {
    auto name = core::ascii_lowercase(platform::display_config_target_name(path.target_id).value_or(""));
    if (name.find(wanted) == std::string::npos) continue;
    bool active = (path.flags & platform::displayconfig_path_active) != 0;
    if (attach && !active && !attached_one) {
      path.flags |= platform::displayconfig_path_active;
      attached_one = true;
    } else if (!attach && active) {
      path.flags &= ~platform::displayconfig_path_active;
    } else {
      continue;
    }
    path.source_mode_idx = platform::displayconfig_path_mode_idx_invalid;
    path.target_mode_idx = platform::displayconfig_path_mode_idx_invalid;
    ++changed;
  }
  if (changed == 0) return 0u;
  for (auto& path : config->paths) {
    path.source_mode_idx = platform::displayconfig_path_mode_idx_invalid;
    path.target_mode_idx = platform::displayconfig_path_mode_idx_invalid;
  }
  constexpr std::uint32_t base = platform::sdc_use_supplied_display_config | platform::sdc_apply |
                                 platform::sdc_allow_changes;
  auto first = platform::set_display_config(config->paths, base | platform::sdc_save_to_database);
  if (first == 0) return changed;
  auto second = platform::set_display_config(config->paths, base);
  if (second == 0) return changed;
  return std::unexpected(fmt::format("el sistema de pantallas rechazó {} «{}»: códigos {} y {}",
                                     attach ? "encender" : "apagar", monitor, first, second));
}

bool set_primary_display(std::string_view device) {
  auto own = platform::enum_display_settings(device, platform::enum_current_settings);
  if (!own) return false;
  if (own->x == 0 && own->y == 0) {
    for (const auto& display : enumerate_displays())
      if (display.device == device && display.primary) return true;
  }
  bool result = true;
  for (const auto& display : enumerate_displays()) {
    if (!display.active) continue;
    auto settings = platform::enum_display_settings(display.device, platform::enum_current_settings);
    if (!settings) continue;
    settings->x = offset_position(settings->x, own->x);
    settings->y = offset_position(settings->y, own->y);
    settings->fields = platform::dm_position | platform::dm_bitsperpel | platform::dm_pelswidth |
                       platform::dm_pelsheight | platform::dm_displayfrequency;
    std::uint32_t flags = platform::cds_updateregistry | platform::cds_noreset;
    if (display.device == device) flags |= platform::cds_set_primary;
    if (platform::change_display_settings_ex(display.device, &*settings, flags) != platform::disp_change_successful)
      result = false;
  }
  if (platform::change_display_settings_ex(std::nullopt, nullptr, 0) != platform::disp_change_successful)
    result = false;
  return result;
}

ModeChange apply_display_mode(std::string_view device, std::uint32_t width, std::uint32_t height,
                              std::uint32_t refresh) {
  auto current = platform::enum_display_settings(device, platform::enum_current_settings);
  if (current && current->width == width && current->height == height && (refresh == 0 || current->refresh == refresh))
    return ModeChange{ModeChange::AlreadyThere{}};
  std::optional<platform::DevMode> chosen;
  for (std::uint32_t n = 0;; ++n) {
    auto mode = platform::enum_display_settings(device, n);
    if (!mode) break;
    if (mode->width != width || mode->height != height || mode->bits_per_pixel < 32) continue;
    if (!chosen) {
      chosen = mode;
    } else if (chosen->refresh != refresh && (mode->refresh == refresh || mode->refresh > chosen->refresh)) {
      chosen = mode;
    }
  }
  if (!chosen) return ModeChange{ModeChange::NoSuchMode{}};
  chosen->fields = platform::dm_pelswidth | platform::dm_pelsheight | platform::dm_displayfrequency;
  auto code = platform::change_display_settings_ex(device, &*chosen, platform::cds_fullscreen);
  if (code != platform::disp_change_successful) return ModeChange{ModeChange::Refused{code}};
  ModeChange::Changed changed{chosen->width, chosen->height, chosen->refresh, std::nullopt};
  if (current) changed.previous = ModeChange::Changed::Mode{current->width, current->height, current->refresh};
  return ModeChange{changed};
}

}  // namespace larkspool::stream_host
