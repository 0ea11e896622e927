// The test programs' reader of the environment.
#include "testkit/process_options.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "core/files/paths.h"
#include "platform/options.h"

namespace larkspool::testkit {

namespace {

std::string text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

void adopt_environment() {
  core::set_data_places({text("LOCALAPPDATA"), text("XDG_DATA_HOME"), text("HOME")});
  platform::PlatformOptions p;
  p.config_home = text("XDG_CONFIG_HOME");
  p.home = text("HOME");
  p.x_display = text("DISPLAY");
  p.displays = text("LARKSPOOL_DISPLAYS");
  p.displays_state = text("LARKSPOOL_DISPLAYS_STATE");
  p.vdd_root = text("LARKSPOOL_VDD_ROOT");
  p.tools_dir = text("LARKSPOOL_TOOLS_DIR");
  p.pad_bus_emulated = text("LARKSPOOL_PAD_BUS") == "emulated";
  if (auto uinput = text("LARKSPOOL_UINPUT"); !uinput.empty()) p.uinput = uinput;
  if (auto vhci = text("LARKSPOOL_VHCI_DIR"); !vhci.empty()) p.vhci_dir = vhci;
  if (const char* name = std::getenv("COMPUTERNAME")) p.computer_name = name;
  p.https_ca_file = text("LARKSPOOL_CA_FILE");
  p.search_path = text("PATH");
  platform::set_platform_options(std::move(p));
}

void change_platform_options(const std::function<void(platform::PlatformOptions&)>& change) {
  auto options = platform::platform_options();
  change(options);
  platform::set_platform_options(std::move(options));
}

}  // namespace larkspool::testkit
