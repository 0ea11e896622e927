// Putting the default output back when a streaming session that moved it to a virtual sink ended
// without doing so (its witness file is still there): at the program's start, in the guardian, and
// before a session makes the host's own sink again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/audio/sound_server.h"

namespace larkspool::stream_audio {

// Reads and deletes the witness file; when the sink it names is still the default output, makes
// the previous output the default again; when the sink is the host's own, takes it away (the
// witness is written back when that fails, so a later road tries again). The log lines of what it
// did; none when nothing was left. On the sound service handed in.
std::vector<std::string> restore_default_output_at_start(const platform::SoundServer& server,
                                                         const std::filesystem::path& witness);

}  // namespace larkspool::stream_audio
