// What the technical report says of the system the program runs on.
#pragma once

#include <string>

#include "platform/audio/sound_server.h"
#include "platform/options.h"

namespace larkspool::platform {

// "Linux 6.1.0-18-amd64 x86_64" from uname.
std::string kernel_description();
// The X server of the display named (none when empty; without a name, the display the program's
// start read): its vendor and release ("The X.Org Foundation 12101007 en :0"), or that there is
// none. Opens a connection of its own: call it off the window's thread.
std::string x_server_description(const std::string& x_display);
std::string x_server_description();
// The sound service handed in: its name and version ("pulseaudio 16.1",
// "PulseAudio (on PipeWire 1.0.5) 15.0.0"), or why there is none. Blocks on the service.
std::string sound_server_description(const SoundServer& server);

// The operating system from os-release ("Debian GNU/Linux 12 (bookworm)"), or that it is unknown.
std::string os_description();
// The desktop session's type as the login said it ("x11", "wayland (WAYLAND_DISPLAY=wayland-0)"),
// or that none was said and which display there is.
std::string session_description(const PlatformOptions& options);
std::string session_description();
// The X display's outputs through XRandR, one a line: name, connected or not, and the mode and
// place of a lit one ("DUMMY0 conectada 1920×1080+0+0 (principal)"); or why there are none. Of the
// display named, as x_server_description.
std::string x_outputs_description(const std::string& x_display);
std::string x_outputs_description();
// The sound service's outputs (sinks), one a line: name, description, channels and rate, the
// default marked; or why there are none. Blocks on the service.
std::string sound_sinks_description(const SoundServer& server);

}  // namespace larkspool::platform
