// What the technical report says of the system the program runs on.
#pragma once

#include <string>

namespace larkspool::platform {

// "Linux 6.1.0-18-amd64 x86_64" from uname.
std::string kernel_description();
// The X server of the display the environment names: its vendor and release ("The X.Org Foundation
// 12101007 en :0"), or that there is none. Opens a connection of its own: call it off the window's thread.
std::string x_server_description();
// The sound service the program talks to: its name and version ("pulseaudio 16.1",
// "PulseAudio (on PipeWire 1.0.5) 15.0.0"), or why there is none. Blocks on the service.
std::string sound_server_description();

}  // namespace larkspool::platform
