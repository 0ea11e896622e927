// The program's vocabulary for the PC's audio outputs and inputs: listing them, their channel
// counts, the default output and the witness file that records a moved default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/durable_file.h"
#include "platform/audio/audio.h"

namespace larkspool::stream_audio {

using AudioError = platform::AudioError;
template <class T>
using AudioResult = platform::AudioResult<T>;

struct AudioEndpoint {
  std::string id;
  std::string name;  // the friendly name; the id when it cannot be read
  std::uint32_t channels = 0;
  bool is_default = false;
  bool is_virtual = false;  // an output with nothing behind it (a null sink): what is sent there is not heard

  bool operator==(const AudioEndpoint&) const = default;
};

// Each call asks the sound service handed in.
// Flow 0: outputs, 1: inputs; in the system's order.
AudioResult<std::vector<AudioEndpoint>> enumerate_audio_endpoints(const platform::SoundServer& server,
                                                                  std::uint32_t flow);
// The outputs for the page; empty when they cannot be listed.
std::vector<AudioEndpoint> audio_endpoints_for_ui(const platform::SoundServer& server);
// Channels of the output with that id (none or empty: the default output); 0 when anything fails.
std::uint32_t default_endpoint_channels(const platform::SoundServer& server, const std::optional<std::string>& id);

// Makes the output the default for the three roles, calling once per role even after a failure;
// the error is the last failing role's.
AudioResult<void> set_default_audio_endpoint(const platform::SoundServer& server, const std::string& id);

// (sink id, previous id) from the witness file; none unless both are there and not empty.
std::optional<std::pair<std::string, std::string>> read_audio_witness(const std::filesystem::path& path);
std::optional<std::pair<std::string, std::string>> parse_audio_witness_text(std::string_view text);
std::string audio_witness_text(std::string_view sink, std::string_view previous);
// The one writer of the witness file: its folder made if missing (0700), the file written whole and
// flushed, 0600 whatever was there before, a link in its place refused.
core::FileResult<void> write_audio_witness(const std::filesystem::path& path, std::string_view sink,
                                           std::string_view previous);

}  // namespace larkspool::stream_audio
