// A song's title, artist and cover from the ID3v2 tag at the start of its file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace larkspool::stream_audio {

struct AudioTags {
  std::string title;   // the last TIT2 frame; empty when there is none
  std::string artist;  // the last TPE1 frame
  std::optional<std::pair<std::string, std::vector<std::uint8_t>>> cover;  // MIME type, picture bytes

  bool operator==(const AudioTags&) const = default;
};

// None when the file cannot be read, has no ID3v2 header, is shorter than its tag claims, or
// holds a malformed picture frame.
std::optional<AudioTags> read_audio_tags(const std::string& path);

// The same over a tag body already in memory (what follows the 10-byte header), for the given
// major version. Every read stays inside the body and inside its frame.
std::optional<AudioTags> parse_tag_frames(std::span<const std::uint8_t> body, std::uint8_t major_version);

// A text frame's data: the encoding byte, then the text.
std::string decode_tag_text(std::span<const std::uint8_t> data);

}  // namespace larkspool::stream_audio
