// The calls of display_calls.h on the emulated display system.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/files/paths.h"
#include "platform/options.h"
#include "platform/process/process.h"
#include "testkit/displays/detail/displays_state.h"
#include "testkit/displays/display_calls.h"
#include "testkit/displays/emulated_displays.h"

// POSIX has the program declare this variable itself.
extern char** environ;

namespace larkspool::testkit {

namespace fs = std::filesystem;
using detail::DisplayTransaction;

namespace {

// Win32 error codes, returned by the display configuration calls. change_display_settings_ex
// answers with the disp_change codes instead.
constexpr std::int32_t error_invalid_parameter = 87;
constexpr std::int32_t error_insufficient_buffer = 122;
constexpr std::int32_t error_gen_failure = 31;
constexpr std::string_view access_denied = "Acceso denegado.";

// Windows compares hardware ids without regard to letter case.
bool same_ascii_letters(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string mode_text(const EmulatedMode& mode) {
  return fmt::format("{}×{}@{}", mode.width, mode.height, mode.refresh);
}

// Names a path for the journal by its monitor and device, or by the device alone when no target
// has the path's id.
std::string target_label(const EmulatedDisplaySystem& state, const EmulatedPath& path) {
  for (const auto& target : state.targets)
    if (target.id == path.target_id) return fmt::format("«{}» ({})", target.friendly_name, path.source);
  return path.source;
}

// Turning a device off clears every path it feeds, since one left active would keep it attached.
// Turning it on sets only the first inactive path, so callers use it on a device that is detached.
void set_device_paths(DisplayTransaction& tx, const std::string& device, bool active) {
  for (auto& path : tx.state.paths) {
    if (path.source != device || path.active == active) continue;
    path.active = active;
    if (active) break;  // one path brings the display back
  }
}

// Carries out one change on one device, in a fixed order: detach or attach, registry mode,
// explicit mode, position, primary. Steps that would change nothing leave no journal line. `last`
// is false while further devices of the same apply are to come, which keeps the desktop from being
// moved to its origin too early.
void apply_staged(DisplayTransaction& tx, EmulatedDevice& device, const EmulatedStaged& staged, bool last = true) {
  std::string name = device.device;
  if (staged.detach) {
    if (!device.attached) return;
    set_device_paths(tx, name, false);
    tx.note(fmt::format("se aparta {}", name));
    detail::settle_attachment(tx, last);
    return;
  }
  if (!device.attached) {
    set_device_paths(tx, name, true);
    // Settled without the move to (0, 0), because the staged position further down is still to be
    // set and is meant in the coordinates the caller saw.
    detail::settle_attachment(tx, false);
    tx.note(fmt::format("se une al escritorio {}", name));
  }
  // Looked up by name again, as the paths and attachments may have been recomputed since the
  // caller found it.
  auto* again = detail::find_device(tx.state, name);
  if (again == nullptr) return;
  // The registry mode comes before the explicit one, so when both are staged the explicit mode has
  // the last word: back to 1920×1080 first, then to 1280×720.
  if (staged.to_registry && !(again->current == again->registry)) {
    again->current = again->registry;
    tx.note(fmt::format("{} vuelve a su modo del registro {}", name, mode_text(again->registry)));
  }
  if (staged.mode) {
    // A mode already in use still counts as a change when it is to be saved and the registry holds
    // another. A device running 1280×720 for the time being, with 1920×1080 saved, thus gets
    // 1280×720 written to its registry.
    if (!(again->current == *staged.mode) || (staged.write_registry && !(again->registry == *staged.mode))) {
      again->current = *staged.mode;
      if (staged.write_registry) again->registry = *staged.mode;
      tx.note(fmt::format("modo {} {}{}", name, mode_text(*staged.mode),
                          staged.write_registry ? " (guardado)" : " (temporal)"));
    }
  }
  if (staged.x) again->x = *staged.x;
  if (staged.y) again->y = *staged.y;
  // A position is written to the state file but gets no line in the journal.
  if (staged.x || staged.y) tx.touch();
  if (staged.primary && !again->primary) {
    // Cleared on every device before one is set, so that two are never primary at once.
    for (auto& other : tx.state.devices) other.primary = false;
    again->primary = true;
    tx.note(fmt::format("principal pasa a {}", name));
  }
  detail::settle_attachment(tx, last);
}

// Width and height must always agree; refresh rate and depth are compared only when the caller
// marked them as set. The first match in the device's list wins: with 1920×1080 listed at 60 and
// then 144, a request without a rate gets 60.
std::optional<EmulatedMode> find_mode(const EmulatedDevice& device, const DevMode& wanted) {
  for (const auto& mode : device.modes) {
    if (mode.width != wanted.width || mode.height != wanted.height) continue;
    if ((wanted.fields & dm_displayfrequency) != 0 && mode.refresh != wanted.refresh) continue;
    if ((wanted.fields & dm_bitsperpel) != 0 && mode.bits != wanted.bits_per_pixel) continue;
    return mode;
  }
  return std::nullopt;
}

// A stand-in tool is a program of its own: its start reads where the system is from the variables
// that name the PC and the places (with_emulated_pc_from, platform_options_from), set here to this
// caller's where it names them, the rest inherited. Its journal lines then name the witness files and
// entries of the caller's folders.
std::vector<std::string> tool_environment(const PlatformOptions& places) {
  // Builds the full environment for the tool as NAME=value entries: what this process has, with
  // the named places laid over it.
  auto named = emulated_pc_variables(places);
  named.emplace_back("XDG_CONFIG_HOME", places.config_home);
  if (places.data) {
    named.emplace_back("LOCALAPPDATA", places.data->local_app_data);
    named.emplace_back("XDG_DATA_HOME", places.data->xdg_data_home);
  }
  // An empty value means the caller does not name that place. It is dropped here, so the inherited
  // variable of that name, if there is one, still reaches the tool.
  std::erase_if(named, [](const auto& n) { return n.second.empty(); });
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    // An inherited entry whose name is replaced is left out, so that no name appears twice with
    // two values.
    if (std::none_of(named.begin(), named.end(), [&](const auto& n) { return n.first == name; }))
      environment.emplace_back(text);
  }
  for (const auto& [name, value] : named) environment.push_back(name + "=" + value);
  return environment;
}

// Each active path has two modes, one for its source and one for its target, so two active paths
// need 4 entries. query_display_config fills its modes by the same rule, and the two must stay in
// step.
std::uint32_t path_mode_count(const EmulatedDisplaySystem& state) {
  return static_cast<std::uint32_t>(
      2 * std::count_if(state.paths.begin(), state.paths.end(), [](const EmulatedPath& p) { return p.active; }));
}

}  // namespace

std::optional<DisplayDevice> enum_display_devices(const PlatformOptions& places, std::uint32_t index) {
  std::optional<DisplayDevice> found;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    // An index past the end leaves the result empty, which is how a caller counting up from 0
    // learns to stop. Detached devices take up an index as well and only lack the attached flag.
    if (index >= tx.state.devices.size()) return;
    const auto& device = tx.state.devices[index];
    std::uint32_t flags = (device.attached ? display_device_attached_to_desktop : 0) |
                          (device.primary ? display_device_primary_device : 0);
    found = DisplayDevice{device.device, device.device_string, flags,
                          device.from_virtual_driver || device.virtual_adapter};
  });
  return found;
}

std::optional<DevMode> enum_display_settings(const PlatformOptions& places, std::string_view name,
                                             std::uint32_t mode_number) {
  std::optional<DevMode> found;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    auto* device = detail::find_device(tx.state, name);
    if (device == nullptr) return;
    auto to_devmode = [](const EmulatedMode& mode, std::int32_t x, std::int32_t y) {
      return DevMode{dm_position | dm_bitsperpel | dm_pelswidth | dm_pelsheight | dm_displayfrequency,
                     x,
                     y,
                     mode.width,
                     mode.height,
                     mode.refresh,
                     mode.bits};
    };
    if (mode_number == enum_current_settings) {
      // A detached device has no current mode, though its registry mode and its list can still be
      // read.
      if (!device->attached) return;
      auto mode = device->current;
      if (!device->flap_refresh.empty()) {
        // An unsteady refresh rate: each reading takes the next value and starts over at the end,
        // so a list of 59 and 60 reads 59, 60, 59. The counter is saved with the state, so the
        // cycle goes on from one call to the next.
        mode.refresh = device->flap_refresh[device->flap_reads % device->flap_refresh.size()];
        ++device->flap_reads;
        tx.touch();
      }
      found = to_devmode(mode, device->x, device->y);
    } else if (mode_number == enum_registry_settings) {
      found = to_devmode(device->registry, device->x, device->y);
    } else if (mode_number < device->modes.size()) {
      // Listed modes belong to no place on the desktop, so they carry position 0,0. A number past
      // the list gives nothing, which ends an enumeration.
      found = to_devmode(device->modes[mode_number], 0, 0);
    }
  });
  return found;
}

// Three kinds of call meet here. Without a name it applies everything staged so far; with a name
// and cds_noreset it only stages the change on that device; with a name alone it applies the
// change at once. A queued refusal is taken before the arguments are looked at and leaves the
// displays as they were.
std::int32_t change_display_settings_ex(const PlatformOptions& places, std::optional<std::string_view> name,
                                        const DevMode* mode, std::uint32_t flags) {
  std::int32_t result = disp_change_successful;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    if (auto code = detail::take_refusal(tx, "change_display_settings"); code != 0) {
      result = code;
      return;
    }
    if (!name) {
      if (mode != nullptr) {
        result = disp_change_badparam;
        return;
      }
      // The apply: everything staged, in enumeration order.
      std::vector<std::string> staged_devices;
      // Names are collected first and each device is looked up again in its turn, since applying
      // one change can alter the others.
      for (const auto& device : tx.state.devices)
        if (device.staged) staged_devices.push_back(device.device);
      for (const auto& device_name : staged_devices) {
        auto* device = detail::find_device(tx.state, device_name);
        if (device == nullptr || !device->staged) continue;
        // Copied and then cleared before it is applied, so a staged change takes effect once only.
        auto staged = *device->staged;
        device->staged.reset();
        tx.touch();
        // The desktop is moved to its origin only after the last device. Say DISPLAY1, still
        // primary, is staged at (1920, 0) and DISPLAY2 as the new primary at (0, 0): a move after
        // the first step would pull DISPLAY1 back to (0, 0), and both would end there.
        apply_staged(tx, *device, staged, false);
      }
      detail::settle_attachment(tx);
      return;
    }
    auto* device = detail::find_device(tx.state, *name);
    if (device == nullptr) {
      result = disp_change_badparam;
      return;
    }
    EmulatedStaged change;
    if (mode == nullptr) {
      // A position together with a width field and a size of 0×0 is the Windows way to take a
      // display off the desktop.
      change.to_registry = true;
    } else if ((mode->fields & dm_position) != 0 && (mode->fields & dm_pelswidth) != 0 && mode->width == 0 &&
               mode->height == 0) {
      change.detach = true;
    } else {
      // Either size field brings in the mode lookup, which compares both width and height, so the
      // caller has to fill in both. What is kept is the full mode from the device's list, with its
      // own refresh rate and depth.
      if ((mode->fields & (dm_pelswidth | dm_pelsheight)) != 0) {
        auto found = find_mode(*device, *mode);
        if (!found) {
          result = disp_change_badmode;
          return;
        }
        change.mode = *found;
        change.write_registry = (flags & cds_updateregistry) != 0;
      }
      if ((mode->fields & dm_position) != 0) {
        change.x = mode->x;
        change.y = mode->y;
      }
      change.primary = (flags & cds_set_primary) != 0;
    }
    if ((flags & cds_noreset) != 0) {
      // Staged until the apply; a later staging of the same device adds to it.
      auto& staged = device->staged;
      if (!staged) staged = EmulatedStaged{};
      // A detach replaces whatever was staged before it. Any other change cancels a staged detach
      // and adds to the rest: a mode staged first and a position staged later are both applied.
      if (change.detach)
        *staged = change;
      else {
        staged->detach = false;
        staged->to_registry = staged->to_registry || change.to_registry;
        if (change.mode) {
          staged->mode = change.mode;
          // Goes with the mode it came with, so a later staging of only a position does not undo
          // the wish to save it.
          staged->write_registry = change.write_registry;
        }
        if (change.x) staged->x = change.x;
        if (change.y) staged->y = change.y;
        staged->primary = staged->primary || change.primary;
      }
      tx.touch();
      return;
    }
    // Going back to the registry mode must not attach a device that is off the desktop, which
    // apply_staged would do; the call still succeeds.
    if (change.to_registry && !device->attached) return;
    apply_staged(tx, *device, change);
  });
  return result;
}

std::int32_t get_display_config_buffer_sizes(const PlatformOptions& places, std::uint32_t& path_count,
                                             std::uint32_t& mode_count) {
  std::int32_t result = 0;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    if ((result = detail::take_refusal(tx, "get_display_config_buffer_sizes")) != 0) return;
    // Counts every path, active or not, while the modes are counted for active paths only. On a
    // refusal both numbers stay as the caller left them.
    path_count = static_cast<std::uint32_t>(tx.state.paths.size());
    mode_count = path_mode_count(tx.state);
  });
  return result;
}

std::int32_t query_display_config(const PlatformOptions& places, std::vector<DisplayConfigPath>& paths,
                                  std::vector<DisplayConfigMode>& modes) {
  std::int32_t result = 0;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    if ((result = detail::take_refusal(tx, "query_display_config")) != 0) return;
    const auto& state = tx.state;
    // The sizes of the two vectors are the room the caller offers, as
    // get_display_config_buffer_sizes told it. If the state has outgrown them in between, the call
    // fails without touching them and the caller has to ask for the sizes again.
    if (state.paths.size() > paths.size() || path_mode_count(state) > modes.size()) {
      result = error_insufficient_buffer;
      return;
    }
    std::size_t mode_at = 0;
    for (std::size_t i = 0; i < state.paths.size(); ++i) {
      const auto& path = state.paths[i];
      DisplayConfigPath out;
      out.source_id = detail::device_number(path.source);
      out.target_id = path.target_id;
      out.flags = path.active ? displayconfig_path_active : 0;
      if (path.active) {
        const EmulatedDevice* device = nullptr;
        for (const auto& d : state.devices)
          if (d.device == path.source) device = &d;
        // The source mode holds the size and the place on the desktop, the target mode only the
        // size. A path whose device is not in the state gets zeros.
        DisplayConfigMode source{false,
                                 out.source_id,
                                 device ? device->current.width : 0,
                                 device ? device->current.height : 0,
                                 device ? device->x : 0,
                                 device ? device->y : 0};
        DisplayConfigMode target{true, out.target_id, source.width, source.height, 0, 0};
        // Indices into `modes`, handed out in path order: the first active path gets 0 and 1, the
        // next active one 2 and 3, however many inactive paths lie between.
        out.source_mode_idx = static_cast<std::uint32_t>(mode_at);
        modes[mode_at++] = source;
        out.target_mode_idx = static_cast<std::uint32_t>(mode_at);
        modes[mode_at++] = target;
      }
      paths[i] = out;
    }
    // Both vectors shrink to what was filled in, so a caller may offer more room than needed.
    paths.resize(state.paths.size());
    modes.resize(mode_at);
  });
  return result;
}

std::int32_t set_display_config(const PlatformOptions& places, const std::vector<DisplayConfigPath>& supplied,
                                std::uint32_t flags) {
  std::int32_t result = 0;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    if ((result = detail::take_refusal(tx, "set_display_config")) != 0) return;
    auto& state = tx.state;
    if ((flags & sdc_apply) == 0 || (flags & sdc_use_supplied_display_config) == 0) {
      result = error_invalid_parameter;
      return;
    }
    // Starts from the present state, so a path the caller does not supply stays as it is. All
    // checks work on this copy, and a call that fails has switched nothing.
    std::vector<bool> wanted(state.paths.size());
    for (std::size_t i = 0; i < state.paths.size(); ++i) wanted[i] = state.paths[i].active;
    for (const auto& path : supplied) {
      bool matched = false;
      for (std::size_t i = 0; i < state.paths.size(); ++i) {
        if (detail::device_number(state.paths[i].source) == path.source_id &&
            state.paths[i].target_id == path.target_id) {
          wanted[i] = (path.flags & displayconfig_path_active) != 0;
          matched = true;
          break;
        }
      }
      // One unknown pair of source and target rejects the whole call.
      if (!matched) {
        result = error_invalid_parameter;
        return;
      }
    }
    // No desktop at all is not a configuration Windows takes.
    if (std::none_of(wanted.begin(), wanted.end(), [](bool on) { return on; })) {
      result = error_invalid_parameter;
      return;
    }
    bool saved = (flags & sdc_save_to_database) != 0;
    for (std::size_t i = 0; i < state.paths.size(); ++i) {
      auto& path = state.paths[i];
      // A path that keeps its state gets no journal line and keeps its earlier saved mark.
      if (path.active == wanted[i]) continue;
      path.active = wanted[i];
      path.saved = saved;
      tx.note(fmt::format("{} {}{}", wanted[i] ? "se enciende" : "se apaga", target_label(state, path),
                          saved ? "" : " (sin guardar)"));
    }
    detail::settle_attachment(tx);
  });
  return result;
}

// The source id is the number at the end of the device name, so id 2 is DISPLAY2;
// query_display_config hands out the same numbers.
std::optional<std::string> display_config_source_name(const PlatformOptions& places, std::uint32_t source_id) {
  std::optional<std::string> name;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    for (const auto& device : tx.state.devices)
      if (detail::device_number(device.device) == source_id) name = device.device;
  });
  return name;
}

std::optional<std::string> display_config_target_name(const PlatformOptions& places, std::uint32_t target_id) {
  std::optional<std::string> name;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    if (auto* target = detail::find_target(tx.state, target_id)) name = target->friendly_name;
  });
  return name;
}

std::int32_t display_config_advanced_color(const PlatformOptions& places, std::uint32_t target_id,
                                           AdvancedColorInfo& info) {
  std::int32_t result = 0;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    if ((result = detail::take_refusal(tx, "advanced_color_info")) != 0) return;
    auto* target = detail::find_target(tx.state, target_id);
    if (target == nullptr) {
      result = error_invalid_parameter;
      return;
    }
    const auto& hdr = target->hdr;
    // Packed as Windows packs it: bit 0 supported, bit 1 enabled, bit 3 forced off. Supported and
    // enabled gives 3, supported but forced off gives 9.
    info.value = (hdr.supported ? 1u : 0u) | (hdr.enabled ? 2u : 0u) | (hdr.forced_off ? 8u : 0u);
    info.color_encoding = 0;
    info.bits_per_color_channel = hdr.enabled ? 10 : 8;
  });
  return result;
}

std::int32_t display_config_sdr_white_level(const PlatformOptions& places, std::uint32_t target_id,
                                            std::uint32_t& level) {
  std::int32_t result = 0;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    auto* target = detail::find_target(tx.state, target_id);
    if (target == nullptr) {
      result = error_invalid_parameter;
      return;
    }
    level = target->hdr.sdr_white_level;
  });
  return result;
}

std::int32_t display_config_set_advanced_color(const PlatformOptions& places, std::uint32_t target_id, bool enable) {
  std::int32_t result = 0;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    if ((result = detail::take_refusal(tx, "set_advanced_color")) != 0) return;
    auto* target = detail::find_target(tx.state, target_id);
    if (target == nullptr) {
      result = error_invalid_parameter;
      return;
    }
    // Only switching on can fail for want of support; switching off is let through.
    if (enable && (!target->hdr.supported || target->hdr.forced_off)) {
      result = error_gen_failure;
      return;
    }
    // Already as asked: success, with no journal line and no mode reset.
    if (target->hdr.enabled == enable) return;
    target->hdr.enabled = enable;
    std::string devices;
    for (const auto& path : tx.state.paths)
      if (path.active && path.target_id == target_id) devices = path.source;
    tx.note(fmt::format("HDR {} en «{}» ({})", enable ? "encendido" : "apagado", target->friendly_name, devices));
    // With this fault set, a switch of HDR throws the target's devices back to their registry
    // mode. A device running 1280×720 for the time being with 1920×1080 saved returns to
    // 1920×1080, while one whose mode is saved stays as it is.
    if (!tx.state.faults.hdr_resets_mode) return;
    for (const auto& path : tx.state.paths) {
      if (!path.active || path.target_id != target_id) continue;
      auto* device = detail::find_device(tx.state, path.source);
      if (device == nullptr || device->current == device->registry) continue;
      device->current = device->registry;
      tx.note(fmt::format("{} vuelve a su modo del registro {} al cambiar el HDR", device->device,
                          mode_text(device->registry)));
    }
  });
  return result;
}

std::vector<DisplayClassDevice> display_class_devices(const PlatformOptions& places) {
  std::vector<DisplayClassDevice> devices;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    const auto& state = tx.state;
    if (state.virtual_driver.registered)
      devices.push_back({state.virtual_driver.instance_id, state.virtual_driver.hardware_id});
    for (const auto& other : state.other_display_devices) {
      // A second device an installation made stays a device of the driver's own.
      bool ours = other.starts_with("ROOT\\DISPLAY\\");
      devices.push_back({other, ours ? std::optional<std::string>("Root\\MttVDD")
                                     : std::optional<std::string>("PCI\\VEN_1234&DEV_1111")});
    }
  });
  return devices;
}

core::Expected<std::string, DeviceSetupFailure> create_root_display_device(const PlatformOptions& places,
                                                                           std::string_view hardware_id) {
  // Stands as the answer until the body below puts a device or a more exact failure in its place.
  core::Expected<std::string, DeviceSetupFailure> result = std::unexpected(
      DeviceSetupFailure{DeviceSetupStep::Register, ""});
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    auto& state = tx.state;
    if (state.faults.no_admin_rights) {
      result = std::unexpected(DeviceSetupFailure{DeviceSetupStep::Register, std::string(access_denied)});
      return;
    }
    bool mtt = same_ascii_letters(hardware_id, "Root\\MttVDD");
    // Numbered by how many display devices there are already: the first is ROOT\DISPLAY\0000, the
    // next 0001.
    std::string instance = fmt::format("ROOT\\DISPLAY\\{:04}",
                                       state.other_display_devices.size() + (state.virtual_driver.registered ? 1 : 0));
    // The first device with the driver's hardware id becomes the virtual driver's own, its id kept
    // in the caller's spelling. Every further one, or one with another id, only joins the list of
    // other devices.
    if (mtt && !state.virtual_driver.registered) {
      state.virtual_driver.registered = true;
      state.virtual_driver.instance_id = instance;
      state.virtual_driver.hardware_id = std::string(hardware_id);
    } else {
      state.other_display_devices.push_back(instance);
    }
    tx.note(fmt::format("dispositivo creado: {} ({})", instance, hardware_id));
    result = instance;
  });
  return result;
}

// Checks rights first, then the file, then the device, so the message names the first thing that
// stands in the way. The device must have been made by create_root_display_device before.
core::Expected<void, std::string> update_driver_for_devices(const PlatformOptions& places, std::string_view hardware_id,
                                                            const fs::path& inf) {
  core::Expected<void, std::string> result;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    auto& driver = tx.state.virtual_driver;
    std::error_code ec;
    if (tx.state.faults.no_admin_rights) {
      result = std::unexpected(std::string(access_denied));
    } else if (!fs::is_regular_file(inf, ec)) {
      result = std::unexpected(std::string("El sistema no puede encontrar el archivo especificado."));
    } else if (!same_ascii_letters(hardware_id, driver.hardware_id) || !driver.registered) {
      result = std::unexpected(std::string("La instancia de dispositivo no existe."));
    } else {
      driver.driver = true;
      driver.enabled = true;
      // The change falls due later than the installation itself: at clock 5000 with a delay of 300
      // it is 5300. A caller therefore has to wait for the display and not expect it on return.
      driver.change_at_ms = detail::clock_ms(tx) + driver.delay_ms;
      tx.note(fmt::format("controlador instalado desde {}", inf.string()));
    }
  });
  return result;
}

core::Expected<void, std::string> remove_display_device(const PlatformOptions& places, std::string_view instance_id) {
  core::Expected<void, std::string> result;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    auto& state = tx.state;
    if (state.faults.no_admin_rights) {
      result = std::unexpected(std::string(access_denied));
      return;
    }
    if (state.virtual_driver.registered && state.virtual_driver.instance_id == instance_id) {
      state.virtual_driver.registered = false;
      state.virtual_driver.driver = false;
      state.virtual_driver.enabled = false;
      // Due at once. Pending changes are applied before a pass runs its body, so this pass cannot
      // act on it itself; the empty pass at the end of the function does.
      state.virtual_driver.change_at_ms = 0;
      tx.note(fmt::format("dispositivo quitado: {}", instance_id));
      return;
    }
    if (std::erase(state.other_display_devices, std::string(instance_id)) > 0) {
      tx.note(fmt::format("dispositivo quitado: {}", instance_id));
      return;
    }
    result = std::unexpected(std::string("La instancia de dispositivo no existe."));
  });
  // A removed device takes its monitor away at once.
  detail::with_display_state(places, [](DisplayTransaction&) {});
  return result;
}

// Looks for the tool in the emulated PC's tools folder when it has one, then beside the running
// program, and otherwise passes on the bare name. An error means the tool could not be run to its
// end; a tool that ran and failed is a normal result with its exit code, which the caller must
// check.
core::Result<int> run_system_tool(const PlatformOptions& places, std::string_view tool,
                                  const std::vector<std::string>& args) {
  fs::path program;
  if (const auto* pc = emulated_pc_of(places); pc != nullptr && !pc->tools_dir().empty()) {
    program = pc->tools_dir() / tool;
  } else if (auto exe = core::executable_path(); exe && ::access((exe->parent_path() / tool).c_str(), X_OK) == 0) {
    program = exe->parent_path() / tool;
  } else {
    program = tool;
  }
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = platform::run_and_wait(argv, std::chrono::seconds(60), tool_environment(places));
  if (!ran) return std::unexpected(std::move(ran.error()));
  return ran->exit_code;
}

}  // namespace larkspool::testkit
