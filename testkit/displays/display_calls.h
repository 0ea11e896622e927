// The emulated display system's calls, shaped as another system's: the GDI display calls, the display
// configuration interfaces, SetupAPI for the virtual display's device, and the schtasks and pnputil
// tools. The state is one file shared by every process (emulated_displays.h), so a restore run by
// another process sees what a killed one left. Only the emulated backend (emulated_system.cpp), its
// stand-in tools and tests use them; on X the displays are XRandR's (platform/display/x/). Every
// call blocks briefly on that file: not on a runtime worker.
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

namespace larkspool::testkit {

using platform::DisplayHdrState;
using platform::DisplayInfo;
using platform::DisplayMode;
using platform::DisplaySystem;
using platform::DisplaySystemOptions;
using platform::ModeSet;
using platform::MonitorEntry;
using platform::PlatformOptions;
using platform::VirtualDisplayChange;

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
  bool virtual_adapter = false;  // the adapter of a virtual display driver's device, ours or another's
};

struct DevMode {
  std::uint32_t fields = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0, refresh = 0, bits_per_pixel = 0;
};

// The device at an enumeration index; none past the last.
std::optional<DisplayDevice> enum_display_devices(const PlatformOptions& places, std::uint32_t index);
// Mode number n of the device, or its current or registry mode; none when there is none (a
// detached device has no current mode).
std::optional<DevMode> enum_display_settings(const PlatformOptions& places, std::string_view device,
                                             std::uint32_t mode_number);
// No device and no mode applies what earlier calls staged with cds_noreset; a device without a
// mode goes back to its registry mode; a zero size with dm_position detaches the device.
std::int32_t change_display_settings_ex(const PlatformOptions& places, std::optional<std::string_view> device,
                                        const DevMode* mode, std::uint32_t flags);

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
std::int32_t get_display_config_buffer_sizes(const PlatformOptions& places, std::uint32_t& path_count,
                                             std::uint32_t& mode_count);
// Fills buffers sized by the call above and cuts them to what was written; 122 when they are too
// small (the configuration changed in between).
std::int32_t query_display_config(const PlatformOptions& places, std::vector<DisplayConfigPath>& paths,
                                  std::vector<DisplayConfigMode>& modes);
std::int32_t set_display_config(const PlatformOptions& places, const std::vector<DisplayConfigPath>& paths,
                                std::uint32_t flags);

// Device information of a path's source and target; none when the request fails.
std::optional<std::string> display_config_source_name(const PlatformOptions& places, std::uint32_t source_id);
std::optional<std::string> display_config_target_name(const PlatformOptions& places, std::uint32_t target_id);

struct AdvancedColorInfo {
  std::uint32_t value = 0;  // bit 0 supported, bit 1 enabled, bit 3 force-disabled
  std::uint32_t color_encoding = 0;
  std::uint32_t bits_per_color_channel = 0;
};
std::int32_t display_config_advanced_color(const PlatformOptions& places, std::uint32_t target_id,
                                           AdvancedColorInfo& info);
std::int32_t display_config_sdr_white_level(const PlatformOptions& places, std::uint32_t target_id,
                                            std::uint32_t& level);
std::int32_t display_config_set_advanced_color(const PlatformOptions& places, std::uint32_t target_id, bool enable);

// The Display class's devices, as SetupAPI lists them.
struct DisplayClassDevice {
  std::string instance_id;
  std::optional<std::string> hardware_id;  // none when the property cannot be read
};
std::vector<DisplayClassDevice> display_class_devices(const PlatformOptions& places);

enum class DeviceSetupStep { PrepareList, CreateInfo, SetHardwareId, Register };
struct DeviceSetupFailure {
  DeviceSetupStep step;
  std::string message;  // the system's text for the error
};
// A new root device of the Display class with that hardware id; its instance id.
core::Expected<std::string, DeviceSetupFailure> create_root_display_device(const PlatformOptions& places,
                                                                           std::string_view hardware_id);
// Installs the INF's driver on every device with that hardware id; the system's text on failure.
core::Expected<void, std::string> update_driver_for_devices(const PlatformOptions& places, std::string_view hardware_id,
                                                            const std::filesystem::path& inf);
core::Expected<void, std::string> remove_display_device(const PlatformOptions& places, std::string_view instance_id);

// Runs a system tool (schtasks, pnputil) by argument vector and waits for it; its exit code. The
// tool is looked for in the places' tools_dir when set, else beside the running executable, else on
// PATH; it acts on the same system, whose places its environment names. Fails when it cannot be
// started.
core::Result<int> run_system_tool(const PlatformOptions& places, std::string_view tool,
                                  const std::vector<std::string>& args);

}  // namespace larkspool::testkit
