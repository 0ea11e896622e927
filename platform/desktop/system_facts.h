// What the technical report says of the system the program runs on: the facts as the system gives
// them, and for each one it could not give, why. The report puts them into its reader's language.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/sound_server.h"
#include "platform/options.h"

namespace larkspool::platform {

// Why the system gave no such fact.
enum class FactGap {
  NoUname,           // uname failed
  NoOsRelease,       // no os-release file names the system
  NoXDisplay,        // no X display is named, or it does not answer
  NoRandr,           // the X server has no RandR
  XOutputsRefused,   // the X server would not list its outputs
  NoSoundService,    // no PulseAudio service answers
  SoundNameUnknown,  // the sound service does not say its name
  SinksRefused,      // the sound service would not list its outputs
};

template <class T>
using SystemFact = std::expected<T, FactGap>;

struct XServerFact {
  std::string vendor;  // "The X.Org Foundation"
  int release = 0;     // 12101007
  std::string display;
};

// The desktop session's type as the login said it (empty: none said), and the displays named.
struct SessionFact {
  std::string type;
  std::string wayland_display;
  std::string x_display;
};

struct XOutputFact {
  struct Area {
    unsigned width = 0, height = 0;
    int x = 0, y = 0;
  };
  std::string name;
  bool connected = false;
  std::optional<Area> area;  // where it shows part of the screen, when lit
  bool primary = false;
};

struct SinkFact {
  std::string name;
  std::string description;
  unsigned channels = 0;
  unsigned rate = 0;
  bool is_default = false;
};

// "Linux 6.1.0-18-amd64 x86_64" from uname.
SystemFact<std::string> kernel_fact();
// The operating system from os-release ("Debian GNU/Linux 12 (bookworm)").
SystemFact<std::string> os_fact();
// The session of the options given.
SessionFact session_fact(const PlatformOptions& options);
// The X server of the display named (none when empty). Opens a connection of its own: call it off
// the window's thread.
SystemFact<XServerFact> x_server_fact(const std::string& x_display);
// The X display's outputs through XRandR, in its order; of the display named, as x_server_fact.
SystemFact<std::vector<XOutputFact>> x_outputs_fact(const std::string& x_display);
// The sound service handed in: its name and version ("pulseaudio 16.1"). Blocks on the service.
SystemFact<std::string> sound_server_fact(const SoundServer& server);
// The sound service's outputs (sinks), in its order. Blocks on the service.
SystemFact<std::vector<SinkFact>> sound_sinks_fact(const SoundServer& server);

}  // namespace larkspool::platform
