// A private Xvfb set up the way an X desktop with RandR looks, read back through the xrandr tool
// (an independent reader of the server's state, not the program's own code).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "testkit/desktop/private_xvfb.h"

namespace larkspool::testkit {

// A mode line for the output, at 60 Hz by its timings.
struct XModeLine {
  std::string name;     // "1920x1080_60"
  std::string timings;  // clock and timings as xrandr --newmode takes them
};
inline const XModeLine mode_1920x1080{"1920x1080_60", "148.5 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync"};
inline const XModeLine mode_1280x720{"1280x720_60", "74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync"};

// Starts an Xvfb whose screen can grow to 3840×2160, gives its only output ("screen") these modes
// and sets the first one, the screen cut to its size.
core::Result<std::unique_ptr<PrivateXvfb>> start_randr_desk(const std::vector<XModeLine>& modes = {mode_1920x1080});

struct XMonitorView {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
struct XDeskView {
  std::uint32_t screen_width = 0, screen_height = 0;
  std::string output_mode;  // "1920x1080" of the output "screen"; empty when it is off
  std::vector<XMonitorView> monitors;
  // "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0", a primary monitor's name
  // marked with "*": what a test compares at a glance.
  std::string summary() const;
};
// What `xrandr` and `xrandr --listmonitors` say; none when they cannot be run.
std::optional<XDeskView> read_randr_desk(const PrivateXvfb& xvfb);

// On a server of several outputs: the screen's size and each lit output, "screen=3200x1080
// DUMMY0=1920x1080+0+0* DUMMY1=1280x720+1920+0" (the primary marked with "*"), then the RandR
// monitors, "monitors=DUMMY0,DUMMY1"; "xrandr failed" when it cannot be read.
std::string randr_outputs(const PrivateXvfb& server);
// The screen's size in pixels and millimetres as xdpyinfo tells it: "1920x1080 pixels (508x285
// millimeters)"; empty when it cannot be read.
std::string screen_dimensions(const PrivateXvfb& server);
// Everything the layout is made of, as text to compare whole, from `xrandr --current`: the screen
// line, each lit output's line and its modes (which is current, which preferred), any mode named
// "larkspool-..." wherever it is listed, the monitors and the screen's dimensions. An output that
// is dark is left out: the dummy driver calls an output connected, with its own modes, once it was
// lit, and nothing a client does makes it disconnected again.
std::string randr_everything(const PrivateXvfb& server);

}  // namespace larkspool::testkit
