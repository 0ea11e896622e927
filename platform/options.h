// What the program's start tells this layer about the user's environment: where the config folder
// is, which X display serves, where the devices are. The start reads them once and hands them to
// whatever needs them; the defaults below are no X display and the real devices.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/files/paths.h"
#include "platform/audio/sound_server.h"

namespace larkspool::platform {

class DisplaySystem;
struct DisplaySystemOptions;

// A display system handed in in place of the X display's: a test's stand-in for what X cannot show
// (HDR switching, a driver's tools). The program's start never hands one.
class HandedDisplays {
 public:
  virtual ~HandedDisplays() = default;
  // What serves the displays, for the start's line.
  virtual std::string name() const = 0;
  virtual std::unique_ptr<DisplaySystem> open(const DisplaySystemOptions& options) const = 0;
};

struct PlatformOptions {
  std::string config_home;  // XDG_CONFIG_HOME; empty: ~/.config
  std::string home;         // HOME; empty: the user database's home folder
  std::string x_display;    // DISPLAY; empty: no X display
  std::string vdd_root;     // the virtual display driver's folder; empty: in the data folder
  // Serves the displays in place of the X display's; none: X's, or none without X.
  std::shared_ptr<const HandedDisplays> handed_displays;
  std::string uinput = "/dev/uinput";
  std::string vhci_dir = "/sys/devices/platform/vhci_hcd.0";
  std::optional<std::string> computer_name;  // COMPUTERNAME; the host name stands in without it
  std::string https_ca_file;                 // replaces the system's trust anchors when set
  std::string search_path;                   // PATH, where a user's own usbip is looked for first
  std::string session_type;                  // XDG_SESSION_TYPE as the login set it; empty when unset
  std::string wayland_display;               // WAYLAND_DISPLAY; empty when unset
  SoundServer sound_server;                  // the audio layer's; the start leaves it empty (libpulse chooses)
  // Where the data folder is found (LOCALAPPDATA, XDG_DATA_HOME, HOME, XDG_RUNTIME_DIR): the driver's
  // folder is there unless named above. None: no data folder, so nothing is found or kept there.
  std::optional<core::DataPlaces> data;
};

// The options from the variables that name them (XDG_CONFIG_HOME, HOME, DISPLAY, LARKSPOOL_VDD_ROOT,
// LARKSPOOL_UINPUT, LARKSPOOL_VHCI_DIR, COMPUTERNAME, LARKSPOOL_CA_FILE, PATH, XDG_SESSION_TYPE,
// WAYLAND_DISPLAY, LOCALAPPDATA, XDG_DATA_HOME, XDG_RUNTIME_DIR); `lookup` gives a variable's value
// or null, so this layer itself never reads the environment.
using VariableLookup = std::function<const char*(const char*)>;
PlatformOptions platform_options_from(const VariableLookup& lookup);

}  // namespace larkspool::platform
