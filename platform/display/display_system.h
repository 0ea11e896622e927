// The PC's displays as a session uses them: list them, set a mode and put it back, switch the
// virtual display and the monitors on and off, make one primary, HDR, and restore the modes kept
// from before; and as the maintenance verbs use them: install and remove the virtual display. The factory picks the
// backend (the X display's outputs through XRandR, or the emulated display system); callers never ask which one runs.
// Every verb blocks briefly on the state file and on X: call it from a blocking pool, never from a runtime worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/thread_clock.h"

namespace larkspool::platform {

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;
  std::uint32_t bits_per_pixel = 0;

  bool operator==(const DisplayMode&) const = default;
};

// One display device, on the desktop or not.
struct DisplayInfo {
  std::string device;       // \\.\DISPLAYn, never empty
  std::string name;         // the adapter's description, or the device when it has none
  std::uint32_t width = 0;  // the current mode; 0×0 when it has none (a display off the desktop)
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;
  bool primary = false;
  bool active = false;

  bool operator==(const DisplayInfo&) const = default;
};

// A monitor by the name it reports, whether it shows on the desktop.
struct MonitorEntry {
  std::string friendly_name;
  bool active = false;

  bool operator==(const MonitorEntry&) const = default;
};

struct DisplayHdrState {
  std::uint32_t bits_per_channel = 0;
  std::uint32_t colour_encoding = 0;
  float sdr_white_nits = 80.0f;
  bool supported = false;
  bool enabled = false;
  bool forced_off = false;
};

// What the display system answered to a mode.
struct ModeSet {
  struct AlreadyThere {};
  struct Changed {
    DisplayMode mode;
    std::optional<DisplayMode> previous;  // none when the mode before could not be read
  };
  struct NoSuchMode {};
  struct Refused {
    std::int32_t code = 0;  // the system's code, for the log
  };
  std::variant<AlreadyThere, Changed, NoSuchMode, Refused> value;
};

// What installing or removing the virtual display did.
struct VirtualDisplayChange {
  std::string said;                   // the outcome, for the user
  std::vector<std::string> warnings;  // what went wrong without stopping it, for the user
  // A driver just installed brings its display onto the desktop: the caller puts the desktop at
  // rest and switches the virtual display off until a session asks for it.
  bool brought_up = false;
};

class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;

  // Every display device in enumeration order (at most 64).
  virtual core::Result<std::vector<DisplayInfo>> list_displays() = 0;
  // A device's modes in enumeration order (at most 4096); empty for an unknown device.
  virtual core::Result<std::vector<DisplayMode>> list_modes(std::string_view device) = 0;
  // One entry per monitor with a name, on the desktop or not; fails when the configuration cannot
  // be read (the detail says why, for the log).
  virtual core::Result<std::vector<MonitorEntry>> list_monitors() = 0;

  // A temporary mode of that size (a refresh of 0: any), the listed one with that refresh or the
  // highest; never kept as the display's own.
  virtual core::Result<ModeSet> set_mode(std::string_view device, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t refresh) = 0;
  // That mode back (none: the mode kept as the display's own), after a session changed it.
  virtual core::Result<void> put_mode_back(std::string_view device, const std::optional<DisplayMode>& mode) = 0;

  // Switches on the first dark monitor, or off every lit one, whose name contains `monitor` (ASCII
  // case ignored); how many changed.
  virtual core::Result<std::uint32_t> switch_monitor(std::string_view monitor, bool on) = 0;
  // Takes that display off the desktop, keeping its place for when it comes back.
  virtual core::Result<void> switch_display_off(std::string_view device) = 0;
  // The virtual display's device brought into the system or taken out of it by the driver's task,
  // until the system shows it there or gone.
  virtual core::Result<void> switch_virtual_display(bool on) = 0;
  // Reloads the virtual display's device so that it lists new sizes, until it shows again.
  virtual core::Result<void> reload_virtual_display() = 0;
  // Fails, saying why for the log and the page, when the system has no place for a virtual display.
  virtual core::Result<void> virtual_display_place() = 0;

  // Moves every display so that `device` is the primary at (0, 0); fails when part was refused.
  virtual core::Result<void> make_primary(std::string_view device) = 0;

  // HDR of the lit display with that device name (ASCII case ignored).
  virtual core::Result<DisplayHdrState> hdr(std::string_view device) = 0;
  virtual core::Result<void> set_hdr(std::string_view device, bool on) = 0;
  // Fails, saying why, when the system cannot switch HDR at all.
  virtual core::Result<void> hdr_switching() = 0;

  // Every display a session left in another mode goes back to the mode kept for it; what was put
  // back ("\\.\DISPLAY1 a 1920×1080@60"). Nothing where the system drops a session's modes itself.
  virtual core::Result<std::vector<std::string>> restore_kept_modes() = 0;

  // The device the capture side shows first; none when there is nothing to capture.
  virtual core::Result<std::optional<std::string>> first_captured_display() = 0;

  // Makes the virtual display ready for sessions. On X nothing is installed: it names the output a
  // session will light (kept from then on), or fails saying there is none and what gives one, and
  // changes nothing else. The emulated system installs the driver beside the program, its device
  // and the tasks that switch it, run as `account`. A failure's detail is the line for the user.
  virtual core::Result<VirtualDisplayChange> install_virtual_display(std::string_view account) = 0;
  // Undoes the installation (on X there is nothing to undo). Put the desktop at rest first.
  virtual core::Result<VirtualDisplayChange> remove_virtual_display() = 0;
};

struct DisplaySystemOptions {
  // The clock the verbs wait by (the steady one when none).
  core::ThreadClock* clock = nullptr;
  // Starts a process that puts the displays back should this one die; a backend whose changes
  // outlive the process calls it before making one. None: nothing is started.
  std::function<void()> guardian;
};

// The virtual display driver's folder, where its settings file lists the sizes it offers: the
// options' vdd_root (LARKSPOOL_VDD_ROOT), else VirtualDisplayDriver in the data folder.
std::filesystem::path virtual_display_root();

// True when the name names a virtual display ("virtual display", "idd", ...; ASCII case ignored).
bool is_virtual_display_name(std::string_view name);

// The display system this machine has now, decided from the platform options, the X display and
// the state file.
std::unique_ptr<DisplaySystem> open_display_system(DisplaySystemOptions options = {});

// The display backend's line for the start-up log.
std::string display_system_line();

}  // namespace larkspool::platform
