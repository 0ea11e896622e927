// The PC's displays, in place of the GDI display calls, the display configuration interfaces,
// SetupAPI for the virtual display's device, and the schtasks and pnputil tools. The state is one
// file shared by every process (displays_emulated.h), so a restore run by another process sees
// what a killed one left. When the X display has RandR 1.5 its outputs are the displays: each call
// reads them into the state and puts a changed layout back on the X server (displays_x.cpp);
// otherwise the state file is an emulated display system. Every call blocks briefly on that file
// and on X: not on a runtime worker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/display/display_system.h"

namespace larkspool::platform {

// State flags of a display device.
inline constexpr std::uint32_t display_device_attached_to_desktop = 0x1;
inline constexpr std::uint32_t display_device_primary_device = 0x4;

// Fields of a mode record.
inline constexpr std::uint32_t dm_position = 0x20;
inline constexpr std::uint32_t dm_bitsperpel = 0x40000;
inline constexpr std::uint32_t dm_pelswidth = 0x80000;
inline constexpr std::uint32_t dm_pelsheight = 0x100000;
inline constexpr std::uint32_t dm_displayfrequency = 0x400000;

// Flags of change_display_settings_ex.
inline constexpr std::uint32_t cds_updateregistry = 0x1;
inline constexpr std::uint32_t cds_fullscreen = 0x4;
inline constexpr std::uint32_t cds_set_primary = 0x10;
inline constexpr std::uint32_t cds_noreset = 0x10000000;

inline constexpr std::int32_t disp_change_successful = 0;
inline constexpr std::int32_t disp_change_failed = -1;
inline constexpr std::int32_t disp_change_badmode = -2;
inline constexpr std::int32_t disp_change_badparam = -5;

inline constexpr std::uint32_t enum_current_settings = 0xFFFFFFFF;
inline constexpr std::uint32_t enum_registry_settings = 0xFFFFFFFE;

struct DisplayDevice {
  std::string device_name;    // \\.\DISPLAYn
  std::string device_string;  // the adapter's description
  std::uint32_t state_flags = 0;
};

struct DevMode {
  std::uint32_t fields = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0, refresh = 0, bits_per_pixel = 0;
};

// The device at an enumeration index; none past the last.
std::optional<DisplayDevice> enum_display_devices(std::uint32_t index);
// Mode number n of the device, or its current or registry mode; none when there is none (a
// detached device has no current mode).
std::optional<DevMode> enum_display_settings(std::string_view device, std::uint32_t mode_number);
// No device and no mode applies what earlier calls staged with cds_noreset; a device without a
// mode goes back to its registry mode; a zero size with dm_position detaches the device.
std::int32_t change_display_settings_ex(std::optional<std::string_view> device, const DevMode* mode,
                                        std::uint32_t flags);

// The display configuration view: paths from sources (GDI devices) to targets (monitors).
inline constexpr std::uint32_t displayconfig_path_active = 0x1;
inline constexpr std::uint32_t displayconfig_path_mode_idx_invalid = 0xFFFFFFFF;
inline constexpr std::uint32_t sdc_use_supplied_display_config = 0x20;
inline constexpr std::uint32_t sdc_apply = 0x80;
inline constexpr std::uint32_t sdc_save_to_database = 0x200;
inline constexpr std::uint32_t sdc_allow_changes = 0x400;

struct DisplayConfigPath {
  std::uint32_t source_id = 0;
  std::uint32_t target_id = 0;
  std::uint32_t flags = 0;
  std::uint32_t source_mode_idx = displayconfig_path_mode_idx_invalid;
  std::uint32_t target_mode_idx = displayconfig_path_mode_idx_invalid;
};

struct DisplayConfigMode {
  bool target = false;
  std::uint32_t id = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
};

// Counts for every path, active or not. Zero or a Windows error code.
std::int32_t get_display_config_buffer_sizes(std::uint32_t& path_count, std::uint32_t& mode_count);
// Fills buffers sized by the call above and cuts them to what was written; 122 when they are too
// small (the configuration changed in between).
std::int32_t query_display_config(std::vector<DisplayConfigPath>& paths, std::vector<DisplayConfigMode>& modes);
std::int32_t set_display_config(const std::vector<DisplayConfigPath>& paths, std::uint32_t flags);

// Device information of a path's source and target; none when the request fails.
std::optional<std::string> display_config_source_name(std::uint32_t source_id);
std::optional<std::string> display_config_target_name(std::uint32_t target_id);

struct AdvancedColorInfo {
  std::uint32_t value = 0;  // bit 0 supported, bit 1 enabled, bit 3 force-disabled
  std::uint32_t color_encoding = 0;
  std::uint32_t bits_per_color_channel = 0;
};
std::int32_t display_config_advanced_color(std::uint32_t target_id, AdvancedColorInfo& info);
std::int32_t display_config_sdr_white_level(std::uint32_t target_id, std::uint32_t& level);
std::int32_t display_config_set_advanced_color(std::uint32_t target_id, bool enable);

// The Display class's devices, as SetupAPI lists them.
struct DisplayClassDevice {
  std::string instance_id;
  std::optional<std::string> hardware_id;  // none when the property cannot be read
};
std::vector<DisplayClassDevice> display_class_devices();

enum class DeviceSetupStep { PrepareList, CreateInfo, SetHardwareId, Register };
struct DeviceSetupFailure {
  DeviceSetupStep step;
  std::string message;  // the system's text for the error
};
// A new root device of the Display class with that hardware id; its instance id.
core::Expected<std::string, DeviceSetupFailure> create_root_display_device(std::string_view hardware_id);
// Installs the INF's driver on every device with that hardware id; the system's text on failure.
core::Expected<void, std::string> update_driver_for_devices(std::string_view hardware_id,
                                                            const std::filesystem::path& inf);
core::Expected<void, std::string> remove_display_device(std::string_view instance_id);

// Runs a system tool (schtasks, pnputil) by argument vector and waits for it; its exit code. The
// tool is looked for in the options' tools_dir (LARKSPOOL_TOOLS_DIR) when set, else beside the
// running executable, else on PATH. Fails when it cannot be started.
core::Result<int> run_system_tool(std::string_view tool, const std::vector<std::string>& args);

// Which system serves the calls above, and why; decided afresh on each call from the platform
// options (displays "x" or "emulated" forces one; the X display) and the state file (a state file that
// describes emulated monitors keeps the emulated system).
enum class DisplayBackend { Emulated, XRandr };
struct DisplayBackendChoice {
  DisplayBackend backend = DisplayBackend::Emulated;
  std::string why;
  std::string x_display;  // the X display XRandR serves; empty for the emulated system
};
DisplayBackendChoice display_backend();
// The start-up log line that tells which system serves the displays.
std::string display_backend_line(const DisplayBackendChoice& choice);

// X keeps no mode of its own to return to: every output whose mode a session changed goes back to
// the mode kept for it in the state file. The outputs put back ("\\.\DISPLAY1 a 1920×1080@60"); nothing
// with the emulated system, whose temporary modes last until the next logon as on Windows.
std::vector<std::string> restore_kept_display_modes();

// Where each display on the desktop lies on the X screen, the primary first; the monitor names
// the output that shows it (the virtual display's included). Empty when the emulated system serves.
struct DisplayRegion {
  std::string device;
  std::string monitor;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
};
struct XDisplayLayout {
  std::string x_display;
  std::vector<DisplayRegion> regions;
};
XDisplayLayout x_display_layout();

// On X the virtual display is an output without a monitor, with a CRTC free for it; a server with
// none (Xvfb) has no place for one. What a session says then, in the log and on the page.
inline constexpr std::string_view no_x_output_for_virtual_display =
    "no hay salida libre para una pantalla virtual en este servidor X";
// Why the display system has no place for the virtual display; none when it has one (one already
// shown, a free X output, or the emulated system, whose driver brings its own monitor).
std::optional<std::string> virtual_display_unavailable();
// On X: the output the virtual display lights when a session asks for one, chosen now (the one
// kept from before while still free, else the first free one, kept from then on; "" when the server
// has none). Nothing is lit, made or installed. None when the emulated system serves.
std::optional<std::string> choose_x_virtual_output();
// On X: switches the virtual display on (its kept output lit, chosen now when none is kept) or off.
// Nothing has to be installed for it. False when the emulated system serves.
bool switch_x_virtual_display(bool on);

}  // namespace larkspool::platform
