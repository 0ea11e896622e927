// Where the bridge keeps its files, handed down from the program's start (or a test's own folder):
// nothing below the start reads the environment or the process-wide places for them.
#pragma once

#include "core/files/paths.h"
#include "platform/options.h"

namespace larkspool::client_vh {

struct FilePlaces {
  core::DataPlaces data;               // the data folder: settings, link.bin, tokens, updates, the host's stores
  platform::PlatformOptions platform;  // its config folder holds the seal key that seals link.bin
};

}  // namespace larkspool::client_vh
