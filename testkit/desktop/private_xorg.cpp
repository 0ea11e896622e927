// Xorg with the dummy video driver for one test, on a display of its own: its configuration file
// and log in the test's folder, the system's input devices left alone.
#include <fstream>

#include <fmt/format.h>

#include "testkit/desktop/private_xvfb.h"

namespace larkspool::testkit {

namespace fs = std::filesystem;

namespace {

// The dummy driver's 16 outputs; the screen may grow to the Virtual size, which its video memory
// (in KiB) holds at 32 bits a pixel.
constexpr std::string_view dummy_config = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 8192 4096
  EndSubSection
EndSection
)";

}  // namespace

core::Result<std::unique_ptr<PrivateXvfb>> PrivateXvfb::start_dummy_xorg(const fs::path& folder, XvfbScreen first) {
  std::error_code ec;
  fs::create_directories(folder / "xorg.conf.d", ec);
  if (ec) return core::fail(core::Errc::io, fmt::format("{}: {}", folder.string(), ec.message()));
  auto config = folder / "xorg.conf";
  std::ofstream(config) << dummy_config;
  auto server = launch({"Xorg", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-novtswitch", "-sharevts",
                        "-config", config.string(), "-configdir", (folder / "xorg.conf.d").string(), "-logfile",
                        (folder / "Xorg.log").string()});
  if (!server) return server;
  // The driver starts at the largest mode it likes: the first output goes to the asked one, the
  // screen cut to it at 96 dots per inch, as a desktop's own settings leave it.
  auto size = fmt::format("{}x{}", first.width, first.height);
  auto set = (*server)->run({"xrandr", "--output", "DUMMY0", "--primary", "--mode", size, "--fb", size, "--dpi", "96"});
  if (!set) return std::unexpected(set.error());
  if (set->exit_code != 0) return core::fail(core::Errc::io, "xrandr on the dummy Xorg failed: " + set->err);
  return server;
}

}  // namespace larkspool::testkit
