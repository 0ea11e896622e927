// The layer's options, read from the variables that name them.
#include "platform/options.h"

namespace larkspool::platform {

// Builds the options by asking the lookup for each variable in turn. Unset variables become empty
// strings, but the device paths keep their defaults when the variable is unset or empty.
PlatformOptions platform_options_from(const VariableLookup& lookup) {
  auto text = [&](const char* name) {
    const char* value = lookup(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  PlatformOptions p;
  p.config_home = text("XDG_CONFIG_HOME");
  p.home = text("HOME");
  p.x_display = text("DISPLAY");
  p.session_type = text("XDG_SESSION_TYPE");
  p.wayland_display = text("WAYLAND_DISPLAY");
  p.vdd_root = text("LARKSPOOL_VDD_ROOT");
  if (auto uinput = text("LARKSPOOL_UINPUT"); !uinput.empty()) p.uinput = uinput;
  if (auto vhci = text("LARKSPOOL_VHCI_DIR"); !vhci.empty()) p.vhci_dir = vhci;
  // Tested against null, not for emptiness, so an empty COMPUTERNAME is stored as given;
  // computer_name then passes over it for the host name.
  if (const char* name = lookup("COMPUTERNAME")) p.computer_name = name;
  p.https_ca_file = text("LARKSPOOL_CA_FILE");
  p.search_path = text("PATH");
  p.data = core::DataPlaces{text("LOCALAPPDATA"), text("XDG_DATA_HOME"), text("HOME"), text("XDG_RUNTIME_DIR")};
  return p;
}

}  // namespace larkspool::platform
