// The PC's displays as a session uses them: list them, set a mode and put it back, switch the
// virtual display and the monitors on and off, make one primary, and restore the modes kept from
// before; and as the maintenance verbs use them: make the virtual display ready. The X display's
// outputs through XRandR serve them (platform/display/x/); without an X display with RandR 1.5
// there are none, and every change is refused with the reason (no_displays.cpp). A test may hand in
// a display system of its own through the platform options. Callers never ask which one serves;
// what only some systems have (HDR switching, a virtual display driver's device) is a facility the
// caller asks for and takes the road without when there is none. Every verb blocks briefly: call
// it from a blocking pool, never from a runtime worker.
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

#include "core/clocks/thread_clock.h"
#include "core/result.h"
#include "platform/options.h"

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
  std::string device;       // the display's name, as X names its output ("DUMMY1", "HDMI-1"); never empty
  std::string name;         // the adapter's description, or the device when it has none
  std::uint32_t width = 0;  // the current mode; 0×0 when it has none (a display off the desktop)
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;
  bool primary = false;
  bool active = false;
  bool virtual_display = false;  // the virtual display a session lights, or another program's
  std::int32_t x = 0;            // its top-left corner on the desktop; 0,0 when it has no mode
  std::int32_t y = 0;

  bool operator==(const DisplayInfo&) const = default;
};

// A monitor by the name it reports, whether it shows on the desktop.
struct MonitorEntry {
  std::string friendly_name;
  bool active = false;
  bool virtual_display = false;  // a virtual display's monitor, not one of the PC's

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
    std::string why;  // for the user: what the system would not do; empty when it did not say
  };
  std::variant<AlreadyThere, Changed, NoSuchMode, Refused> value;
};

// What making ready, installing or removing the virtual display did.
struct VirtualDisplayChange {
  std::string said;                   // the outcome, for the user
  std::vector<std::string> warnings;  // what went wrong without stopping it, for the user
  // A driver just installed brings its display onto the desktop: the caller puts the desktop at
  // rest and switches the virtual display off until a session asks for it.
  bool brought_up = false;
};

// HDR on a display system that switches it.
class HdrControl {
 public:
  virtual ~HdrControl() = default;
  // HDR of the lit display with that device name (ASCII case ignored).
  virtual core::Result<DisplayHdrState> hdr(std::string_view device) = 0;
  virtual core::Result<void> set_hdr(std::string_view device, bool on) = 0;
};

// The driver's device behind a virtual display that a system cannot make on demand.
class VirtualDisplayDriver {
 public:
  virtual ~VirtualDisplayDriver() = default;
  // Installs the device and its driver, its part run as `account`. A failure's detail is the line
  // for the user.
  virtual core::Result<VirtualDisplayChange> install(std::string_view account) = 0;
  // Undoes the installation. Put the desktop at rest first.
  virtual core::Result<VirtualDisplayChange> remove() = 0;
  // Reloads the device so that it lists new sizes, until it shows again.
  virtual core::Result<void> reload() = 0;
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
  // case ignored; on X a monitor of exactly that name, or that output's, is the only one meant);
  // how many changed. On X the last lit output never goes dark.
  virtual core::Result<std::uint32_t> switch_monitor(std::string_view monitor, bool on) = 0;
  // Takes that display off the desktop, keeping its place for when it comes back.
  virtual core::Result<void> switch_display_off(std::string_view device) = 0;
  // The virtual display switched on for a session, or off again. On X its output is lit at `size`
  // (its last size, else 1920×1080, when `size` is 0×0) beside the PC's displays, a mode made for
  // it when the output lacks one; a size the server cannot show leaves it lit at one it can, and the
  // mode change that follows says why. Switched off, its output goes dark and the made modes go.
  virtual core::Result<void> switch_virtual_display(bool on, const DisplayMode& size) = 0;
  // Fails, saying why for the log and the page, when the system has no place for a virtual display.
  virtual core::Result<void> virtual_display_place() = 0;

  // Makes `device` the primary; fails when part was refused.
  virtual core::Result<void> make_primary(std::string_view device) = 0;

  // HDR switching, on a system that has it; none on X, whose displays carry no HDR picture.
  virtual HdrControl* hdr_control() { return nullptr; }
  // The driver whose device gives the virtual display; none where the system makes every size on
  // demand (X) and nothing is installed.
  virtual VirtualDisplayDriver* virtual_display_driver() { return nullptr; }

  // Every display a session left in another mode goes back to the mode kept for it; what was put
  // back ("DUMMY0 a 1920×1080@60"). Nothing where the system drops a session's modes itself.
  virtual core::Result<std::vector<std::string>> restore_kept_modes() = 0;

  // The device the capture side shows first; none when there is nothing to capture.
  virtual core::Result<std::optional<std::string>> first_captured_display() = 0;

  // Makes the virtual display ready for sessions on a system without a driver. On X it names the
  // output a session will light (kept from then on), or fails saying there is none and what gives
  // one, and changes nothing else; without X it fails saying nothing was made ready and why. A
  // failure's detail is the line for the user.
  virtual core::Result<VirtualDisplayChange> prepare_virtual_display() = 0;
};

struct DisplaySystemOptions {
  // The clock the verbs wait by (the steady one when none).
  core::ThreadClock* clock = nullptr;
  // Starts a process that puts the displays back should this one die; a backend whose changes
  // outlive the process calls it before making one. None: nothing is started.
  std::function<void()> guardian;
  // The X display, or a display system handed in, and the user's places; the program's start hands
  // those it read.
  PlatformOptions platform;
};

// The virtual display driver's folder, where its settings file lists the sizes it offers: the
// options' vdd_root (LARKSPOOL_VDD_ROOT), else VirtualDisplayDriver in the data folder of their
// data places.
std::filesystem::path virtual_display_root(const PlatformOptions& options);

// On X the virtual display is an output without a monitor, with a CRTC free for it; a server with
// none (Xvfb) has no place for one. What a session says then, in the log and on the page.
inline constexpr std::string_view no_x_output_for_virtual_display =
    "no hay salida libre para una pantalla virtual en este servidor X";

// Where a display system has no HDR control (X), what a session or the page says of HDR.
inline constexpr std::string_view no_hdr_control = "XRandR no enciende ni apaga el HDR";

// Which system serves the displays, and why: one handed in through the options; else XRandR when
// the X display has RandR 1.5 and one X screen (asked once for each X display); else none.
enum class DisplayBackend { XRandr, Handed, Absent };
struct DisplayBackendChoice {
  DisplayBackend backend = DisplayBackend::Absent;
  std::string why;
  std::string x_display;  // the X display XRandR serves; empty for the others
};
DisplayBackendChoice display_backend(const PlatformOptions& options);
// The start-up log line that tells which system serves the displays, or that none does and why.
std::string display_backend_line(const DisplayBackendChoice& choice);

// What the program says when it has no displays to change: it cannot show or capture one, and why.
std::string no_displays_reason(const DisplayBackendChoice& choice);

// The display system of the backend chosen; without one, a system that lists nothing and refuses
// every change with no_displays_reason.
std::unique_ptr<DisplaySystem> open_display_system(DisplaySystemOptions options);

}  // namespace larkspool::platform
