// Which sound service the audio layer talks to: handed down from the program's start to every part
// that connects, so a test hands its own private one and nothing is chosen process-wide.
#pragma once

#include <string>

namespace larkspool::platform {

struct SoundServer {
  // As libpulse takes it ("unix:/run/user/1000/pulse/native"); empty: libpulse's own choice
  // (PULSE_SERVER, its configuration, the user's own service), what the program's start hands.
  std::string address;

  bool operator==(const SoundServer&) const = default;
};

}  // namespace larkspool::platform
