// The display system's verbs on the emulated display system: every verb goes through the state
// file's calls, shaped as Windows's (display_calls.h). Its temporary modes go with the logon, as on
// Windows, so it starts no guardian; its capture shows the X display's first screen.
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "platform/options.h"
#include "testkit/displays/detail/virtual_display_driver.h"
#include "testkit/displays/display_calls.h"
#include "testkit/displays/emulated_displays.h"

namespace larkspool::testkit {

namespace {

using std::chrono::milliseconds;

// Answers display queries and carries out changes by passing the options' platform places to the
// display calls, then turning what comes back into the platform's types or a failure carrying the
// code. One object serves as display system, HDR control and driver control, and its options are
// the only state it holds. Switching the virtual display does not act directly: it runs a
// scheduled task and polls the monitor list until the result shows. Installation therefore has to
// create those tasks before a switch or a reload can run them.
constexpr std::string_view switch_on_task = "Larkspool\\EncenderPantallaVirtual";
// These names must stay equal to the ones the installer creates in virtual_display_driver.cpp;
// changed on one side alone, the run would ask for a task that was not created.
constexpr std::string_view switch_off_task = "Larkspool\\ApagarPantallaVirtual";
constexpr std::string_view reload_task = "Larkspool\\RecargarPantallaVirtual";

// Paths point into the mode list by index, so the two lists belong to the same query and are kept
// together.
struct Paths {
  std::vector<DisplayConfigPath> paths;
  std::vector<DisplayConfigMode> modes;
};

// Asks for the counts first, sizes both buffers to them, then has the second call fill them. A
// non-zero code from either call ends as an io failure, so callers do not see a half-read
// configuration.
core::Result<Paths> query_paths(const PlatformOptions& places) {
  std::uint32_t path_count = 0, mode_count = 0;
  if (auto code = get_display_config_buffer_sizes(places, path_count, mode_count); code != 0)
    return core::fail(core::Errc::io, fmt::format("no se pudo preguntar cuántas pantallas hay: código {}", code));
  Paths result;
  result.paths.resize(path_count);
  result.modes.resize(mode_count);
  if (auto code = query_display_config(places, result.paths, result.modes); code != 0)
    return core::fail(core::Errc::io, fmt::format("no se pudo leer la configuración de pantallas: código {}", code));
  // Cuts whatever lies beyond the counts announced by the first call. It only shortens: with a
  // count of 2, three paths become two, while a single path stays single.
  if (result.paths.size() > path_count) result.paths.resize(path_count);
  if (result.modes.size() > mode_count) result.modes.resize(mode_count);
  return result;
}

bool is_active(const DisplayConfigPath& path) { return (path.flags & displayconfig_path_active) != 0; }

// The lit path whose source is that device; none when there is none.
core::Result<std::optional<DisplayConfigPath>> lit_path_of(const PlatformOptions& places, std::string_view device) {
  auto config = query_paths(places);
  if (!config) return std::unexpected(std::move(config.error()));
  // A source whose name cannot be read compares as an empty string, so it is passed over for any
  // real device name. The first match ends the search.
  for (const auto& path : config->paths)
    if (is_active(path) &&
        core::equal_ignoring_ascii_case(display_config_source_name(places, path.source_id).value_or(""), device))
      return path;
  // No match is a successful, empty answer, so callers have to test the result for an error and
  // then the optional inside it.
  return std::nullopt;
}

// Subtracts in 64 bits and clamps, because the difference of two 32-bit positions may not fit in
// 32. A position of 0 with origin 1920 gives -1920; -2147483648 with origin 1 would be -2147483649
// and stays at -2147483648.
std::int32_t offset_position(std::int32_t position, std::int32_t origin) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{position} - origin,
                                                            std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

class EmulatedSystem final : public platform::DisplaySystem,
                             public platform::HdrControl,
                             public platform::VirtualDisplayDriver {
 public:
  explicit EmulatedSystem(platform::DisplaySystemOptions options) : options_(std::move(options)) {}

  // DisplaySystem
  core::Result<std::vector<DisplayInfo>> list_displays() override {
    std::vector<DisplayInfo> displays;
    // Indexes are asked in turn until one has no device, with 64 as the upper bound. An entry
    // without a name is skipped but does not end the walk.
    for (std::uint32_t index = 0; index < 64; ++index) {
      auto device = enum_display_devices(places(), index);
      if (!device) break;
      if (device->device_name.empty()) continue;
      DisplayInfo info;
      info.device = device->device_name;
      info.name = device->device_string.empty() ? device->device_name : device->device_string;
      // A display without current settings is still listed; its size, rate and position then keep
      // the defaults of DisplayInfo.
      if (auto mode = enum_display_settings(places(), info.device, enum_current_settings)) {
        info.width = mode->width;
        info.height = mode->height;
        info.refresh = mode->refresh;
        info.x = mode->x;
        info.y = mode->y;
      }
      info.primary = (device->state_flags & display_device_primary_device) != 0;
      info.active = (device->state_flags & display_device_attached_to_desktop) != 0;
      info.virtual_display = device->virtual_adapter;
      displays.push_back(std::move(info));
    }
    return displays;
  }

  core::Result<std::vector<DisplayMode>> list_modes(std::string_view device) override {
    std::vector<DisplayMode> modes;
    // Modes are passed on as enumerated, with no filter on colour depth and no merging of repeats,
    // up to 4096. set_mode is stricter and skips those under 32 bits, so a mode listed here may
    // still be answered there with NoSuchMode.
    for (std::uint32_t n = 0; n < 4096; ++n) {
      auto mode = enum_display_settings(places(), device, n);
      if (!mode) break;
      modes.push_back({mode->width, mode->height, mode->refresh, mode->bits_per_pixel});
    }
    return modes;
  }

  // Joins two views of the same hardware: a path's target gives the monitor's name, its source
  // gives the device name, and that device name is looked up among the virtual adapters.
  core::Result<std::vector<MonitorEntry>> list_monitors() override {
    auto config = query_paths(places());
    if (!config) return std::unexpected(std::move(config.error()));
    // A monitor is a virtual display's when the device behind its path is a virtual adapter.
    std::vector<std::string> virtual_devices;
    for (std::uint32_t index = 0; index < 64; ++index) {
      auto device = enum_display_devices(places(), index);
      if (!device) break;
      if (device->virtual_adapter) virtual_devices.push_back(device->device_name);
    }
    std::vector<MonitorEntry> monitors;
    // Paths that are off are listed too, with their active flag false, and a monitor named by two
    // paths gives two entries. A target without a readable name is left out.
    for (const auto& path : config->paths) {
      auto name = display_config_target_name(places(), path.target_id);
      if (!name || name->empty()) continue;
      auto source = display_config_source_name(places(), path.source_id).value_or("");
      bool virtual_display = std::any_of(virtual_devices.begin(), virtual_devices.end(), [&](const std::string& d) {
        return core::equal_ignoring_ascii_case(d, source);
      });
      monitors.push_back({*name, is_active(path), virtual_display});
    }
    return monitors;
  }

  // Every outcome here is a successful ModeSet value, refusal by the display system included, so
  // callers must look at which alternative it holds and not just at whether the result has an
  // error.
  core::Result<ModeSet> set_mode(std::string_view device, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t refresh) override {
    auto current = enum_display_settings(places(), device, enum_current_settings);
    // A refresh of 0 means any rate will do, so a matching size is then enough to leave the
    // display alone.
    if (current && current->width == width && current->height == height &&
        (refresh == 0 || current->refresh == refresh))
      return ModeSet{ModeSet::AlreadyThere{}};
    std::optional<DevMode> chosen;
    for (std::uint32_t n = 0;; ++n) {
      auto mode = enum_display_settings(places(), device, n);
      if (!mode) break;
      if (mode->width != width || mode->height != height || mode->bits_per_pixel < 32) continue;
      // An exact refresh wins and is kept once found; until then the highest rate replaces the one
      // held. Asked for 120 with 60, 144 and 120 listed in that order, the choice goes 60, 144,
      // 120. Asked for 75, or for 0, it ends at 144.
      if (!chosen || (chosen->refresh != refresh && (mode->refresh == refresh || mode->refresh > chosen->refresh)))
        chosen = mode;
    }
    if (!chosen) return ModeSet{ModeSet::NoSuchMode{}};
    // The fields mask tells the call which members count. Colour depth is left out, since it
    // served only to filter the candidates.
    chosen->fields = dm_pelswidth | dm_pelsheight | dm_displayfrequency;
    // The fullscreen flag makes the change temporary: the stored settings stay as they were, which
    // is what lets put_mode_back return to them with a null mode.
    auto code = change_display_settings_ex(places(), device, &*chosen, cds_fullscreen);
    if (code != disp_change_successful)
      return ModeSet{ModeSet::Refused{fmt::format("el sistema de pantallas rechazó el modo (código {})", code)}};
    // Reports the mode really chosen, whose refresh can differ from the one asked. The previous
    // mode is filled in only when the current settings could be read, and put_mode_back accepts
    // its absence.
    ModeSet::Changed changed{{chosen->width, chosen->height, chosen->refresh, chosen->bits_per_pixel}, std::nullopt};
    if (current)
      changed.previous = DisplayMode{current->width, current->height, current->refresh, current->bits_per_pixel};
    return ModeSet{changed};
  }

  core::Result<void> put_mode_back(std::string_view device, const std::optional<DisplayMode>& mode) override {
    // The remembered mode is tried first; if it is missing or refused, the null mode below asks
    // for the stored settings instead. Only a refusal of that second attempt is reported.
    if (mode) {
      DevMode wanted;
      wanted.fields = dm_pelswidth | dm_pelsheight | dm_displayfrequency;
      wanted.width = mode->width;
      wanted.height = mode->height;
      wanted.refresh = mode->refresh;
      if (change_display_settings_ex(places(), device, &wanted, 0) == disp_change_successful) return {};
    }
    if (auto code = change_display_settings_ex(places(), device, nullptr, 0); code != disp_change_successful)
      return core::fail(core::Errc::refused,
                        fmt::format("el sistema de pantallas no devolvió {}: código {}", device, code));
    return {};
  }

  // Matches the monitor by a piece of its name, ignoring ASCII case, and returns how many paths
  // were changed. An empty name matches every path.
  core::Result<std::uint32_t> switch_monitor(std::string_view monitor, bool on) override {
    auto config = query_paths(places());
    if (!config) return std::unexpected(std::move(config.error()));
    auto wanted = core::ascii_lowercase(monitor);
    std::uint32_t changed = 0;
    bool attached_one = false;
    for (auto& path : config->paths) {
      auto name = core::ascii_lowercase(display_config_target_name(places(), path.target_id).value_or(""));
      if (name.find(wanted) == std::string::npos) continue;
      bool active = is_active(path);
      // Turning on lights just the first dark path that matches, while turning off clears each lit
      // one. With two dark matches, on changes one path and off changes none.
      if (on && !active && !attached_one) {
        path.flags |= displayconfig_path_active;
        attached_one = true;
      } else if (!on && active) {
        path.flags &= ~displayconfig_path_active;
      } else {
        continue;
      }
      ++changed;
    }
    // Nothing to change is a success with 0, and returning here spares the desktop a needless
    // reconfiguration.
    if (changed == 0) return 0u;
    // No mode list is handed to set_display_config, so the indexes from the query would point at
    // nothing. They are invalidated on all paths, the untouched ones included, leaving the system
    // to pick the modes.
    for (auto& path : config->paths) {
      path.source_mode_idx = displayconfig_path_mode_idx_invalid;
      path.target_mode_idx = displayconfig_path_mode_idx_invalid;
    }
    constexpr std::uint32_t base = sdc_use_supplied_display_config | sdc_apply | sdc_allow_changes;
    // The first attempt also saves the layout to the database. If that is refused, the same paths
    // are applied again without saving, and only a second refusal becomes a failure, which carries
    // both codes.
    auto first = set_display_config(places(), config->paths, base | sdc_save_to_database);
    if (first == 0) return changed;
    auto second = set_display_config(places(), config->paths, base);
    if (second == 0) return changed;
    return core::fail(core::Errc::refused, fmt::format("el sistema de pantallas rechazó {} «{}»: códigos {} y {}",
                                                       on ? "encender" : "apagar", monitor, first, second));
  }

  core::Result<void> switch_display_off(std::string_view device) override {
    // On Windows, a zero width and height with these fields marked detaches the display from the
    // desktop; the values are left at the DevMode defaults.
    DevMode detach;
    detach.fields = dm_position | dm_pelswidth | dm_pelsheight;
    // Stored but not yet applied: the no-reset flag holds the change back until the next call,
    // made with no device and no mode, applies what is pending. That call runs even when this one
    // is refused, and either code fails the whole.
    auto staged = change_display_settings_ex(places(), device, &detach, cds_updateregistry | cds_noreset);
    auto applied = change_display_settings_ex(places(), std::nullopt, nullptr, 0);
    if (staged != disp_change_successful || applied != disp_change_successful)
      return core::fail(core::Errc::refused,
                        fmt::format("el sistema de pantallas no apagó {}: códigos {} y {}", device, staged, applied));
    return {};
  }

  // The driver's list gives its size: the one asked is not the emulated driver's to choose.
  core::Result<void> switch_virtual_display(bool on, const DisplayMode&) override {
    if (virtual_monitor_present() == on) return {};
    std::string task(on ? switch_on_task : switch_off_task);
    // Each run of the task is followed by ten looks 120 ms apart, so four runs wait up to 4 × 1.2
    // = 4.8 seconds before the timeout.
    for (int run = 1; run <= 4; ++run) {
      auto ran = run_system_tool(places(), "schtasks", {"/run", "/tn", task});
      if (!ran) return std::unexpected(std::move(ran.error()));
      // Only the first run's exit code is judged; on later runs the monitor list alone decides. A
      // tool that cannot be started ends the attempt on any run.
      if (run == 1 && *ran != 0)
        return core::fail(core::Errc::refused, fmt::format("la tarea {} acabó con el código {}", task, *ran));
      for (int look = 0; look < 10; ++look) {
        pause(milliseconds(120));
        if (virtual_monitor_present() == on) return {};
      }
    }
    return core::fail(core::Errc::timeout,
                      fmt::format("tras la tarea {} la pantalla virtual no {}", task, on ? "apareció" : "se fue"));
  }

  // VirtualDisplayDriver
  core::Result<void> reload() override {
    std::string task(reload_task);
    auto ran = run_system_tool(places(), "schtasks", {"/run", "/tn", task});
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (*ran != 0)
      return core::fail(core::Errc::refused, fmt::format("la tarea {} acabó con el código {}", task, *ran));
    // Thirty looks 200 ms apart allow 6 seconds for the monitor to return. The task is run once
    // here, unlike in switch_virtual_display.
    for (int look = 0; look < 30; ++look) {
      pause(milliseconds(200));
      if (virtual_monitor_present()) return {};
    }
    return core::fail(core::Errc::timeout, "tras recargarla la pantalla virtual no volvió");
  }

  // The driver brings its own monitor.
  core::Result<void> virtual_display_place() override { return {}; }

  // The primary display sits at 0,0, so the whole desktop is shifted by this display's position
  // and the layout between screens is kept. With A at 0 and B at 1920, making B primary puts A at
  // -1920 and B at 0.
  core::Result<void> make_primary(std::string_view device) override {
    auto own = enum_display_settings(places(), device, enum_current_settings);
    if (!own) return core::fail(core::Errc::not_found, fmt::format("{} no está en el escritorio", device));
    auto displays = list_displays();
    if (!displays) return std::unexpected(std::move(displays.error()));
    // Being at the origin is not enough to stop here; the display must carry the primary flag as
    // well. Names are compared exactly, so the device must be spelt as list_displays gives it.
    if (own->x == 0 && own->y == 0) {
      for (const auto& display : *displays)
        if (display.device == device && display.primary) return {};
    }
    // One refusal does not stop the loop: the remaining displays are still staged and applied, and
    // the failure is reported at the end.
    bool refused = false;
    for (const auto& display : *displays) {
      if (!display.active) continue;
      auto settings = enum_display_settings(places(), display.device, enum_current_settings);
      if (!settings) continue;
      // The origin was read once before the loop, so every display is shifted by the same amount,
      // even after this device's own new position has been staged.
      settings->x = offset_position(settings->x, own->x);
      settings->y = offset_position(settings->y, own->y);
      settings->fields = dm_position | dm_bitsperpel | dm_pelswidth | dm_pelsheight | dm_displayfrequency;
      std::uint32_t flags = cds_updateregistry | cds_noreset;
      if (display.device == device) flags |= cds_set_primary;
      if (change_display_settings_ex(places(), display.device, &*settings, flags) != disp_change_successful)
        refused = true;
    }
    // Applies all the staged positions in one go, so the desktop does not pass through a
    // half-moved layout.
    if (change_display_settings_ex(places(), std::nullopt, nullptr, 0) != disp_change_successful) refused = true;
    if (refused)
      return core::fail(core::Errc::refused, fmt::format("el sistema de pantallas no hizo principal a {}", device));
    return {};
  }

  // This and the driver control below hand out the object itself, so the pointers are valid only
  // while it lives and the caller must not delete them.
  platform::HdrControl* hdr_control() override { return this; }
  platform::VirtualDisplayDriver* virtual_display_driver() override { return this; }

  // HdrControl
  core::Result<DisplayHdrState> hdr(std::string_view device) override {
    auto path = lit_path_of(places(), device);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path)
      return core::fail(core::Errc::not_found, fmt::format("no hay ninguna pantalla encendida llamada {}", device));
    AdvancedColorInfo info;
    if (auto code = display_config_advanced_color(places(), (*path)->target_id, info); code != 0)
      return core::fail(core::Errc::io,
                        fmt::format("el sistema de pantallas no dijo el HDR de {}: código {}", device, code));
    DisplayHdrState state;
    // The flags follow the Windows advanced colour bits: 0x1 supported, 0x2 enabled, 0x8 forced
    // off. A value of 3 is supported and enabled; 9 is supported but forced off. Bit 0x4 is not
    // reported.
    state.supported = (info.value & 0x1) != 0;
    state.enabled = (info.value & 0x2) != 0;
    state.forced_off = (info.value & 0x8) != 0;
    state.bits_per_channel = info.bits_per_color_channel;
    state.colour_encoding = info.color_encoding;
    if (state.enabled) {
      std::uint32_t level = 0;
      // Windows gives the SDR white level in thousandths of 80 nits, so 1000 is 80 nits and 2500
      // is 200. It is asked only while HDR is on; a failed query or a level of 0 leaves the
      // default and does not fail the call.
      if (display_config_sdr_white_level(places(), (*path)->target_id, level) == 0 && level != 0)
        state.sdr_white_nits = static_cast<float>(level) * 80.0f / 1000.0f;
    }
    return state;
  }

  core::Result<void> set_hdr(std::string_view device, bool on) override {
    // The target id that the change needs comes from an active path, so a display that is off is
    // answered with not_found.
    auto path = lit_path_of(places(), device);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path)
      return core::fail(core::Errc::not_found, fmt::format("no hay ninguna pantalla encendida llamada {}", device));
    if (auto code = display_config_set_advanced_color(places(), (*path)->target_id, on); code != 0)
      return core::fail(core::Errc::refused, fmt::format("el sistema de pantallas rechazó {} el HDR en {}: código {}",
                                                         on ? "encender" : "apagar", device, code));
    return {};
  }

  // The temporary modes go with the logon: nothing to put back.
  core::Result<std::vector<std::string>> restore_kept_modes() override { return std::vector<std::string>{}; }

  // The capture side's first output (the X display's first screen) stands for the PC's first
  // display; without a display there is no output to capture.
  core::Result<std::optional<std::string>> first_captured_display() override {
    // Having no display is a successful, empty answer and not a failure.
    if (places().x_display.empty()) return std::optional<std::string>{};
    return std::optional<std::string>("\\\\.\\DISPLAY1");
  }

  // The driver's monitor is the virtual display: there is nothing to make ready without it.
  core::Result<VirtualDisplayChange> prepare_virtual_display() override {
    return core::fail(core::Errc::unavailable, "pantalla virtual: la da su controlador, que hay que instalar");
  }

  core::Result<VirtualDisplayChange> install(std::string_view account) override {
    auto installed = detail::install_virtual_display_driver(places(), account);
    // The device starts with its driver and its monitor shows within about a second; switching it
    // off before then finds nothing to switch off and leaves the monitor on the desktop.
    if (installed)
      for (int look = 0; look < 10 && !virtual_monitor_present(); ++look) pause(milliseconds(120));
    // The wait above lasts at most 10 × 120 ms = 1.2 seconds and does not alter the result: a
    // monitor that has not shown by then still leaves the installation a success.
    return installed;
  }

  core::Result<VirtualDisplayChange> remove() override { return detail::remove_virtual_display_driver(places()); }

 private:
  // Where this system keeps its state, its driver and its tools.
  const PlatformOptions& places() const { return options_.platform; }

  // Any virtual monitor counts, lit or dark, since list_monitors includes both. A list that cannot
  // be read counts as none.
  bool virtual_monitor_present() {
    auto monitors = list_monitors();
    if (!monitors) return false;
    return std::any_of(monitors->begin(), monitors->end(), [](const MonitorEntry& m) { return m.virtual_display; });
  }

  // Waits go through the clock in the options when there is one, so whoever supplies it controls
  // the polling delays; otherwise the thread really sleeps on the steady clock.
  void pause(milliseconds length) {
    auto& clock = options_.clock != nullptr ? *options_.clock : core::steady_thread_clock();
    clock.block_for(length);
  }

  DisplaySystemOptions options_;
};

}  // namespace

// Each call gives the caller a new object with its own copy of the options.
std::unique_ptr<platform::DisplaySystem> EmulatedDisplays::open(const platform::DisplaySystemOptions& options) const {
  return std::make_unique<EmulatedSystem>(options);
}

}  // namespace larkspool::testkit
