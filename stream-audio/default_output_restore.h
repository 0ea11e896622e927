// Putting the default output back at the program's start when a streaming session that moved it
// to a virtual sink ended without doing so (its witness file is still there).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace larkspool::stream_audio {

// Reads and deletes the witness file; when the sink it names is still the default output, makes
// the previous output the default again. The log line when it did; none otherwise.
std::optional<std::string> restore_default_output_at_start(const std::filesystem::path& witness);

}  // namespace larkspool::stream_audio
