// How a run of the video pipeline ends: a page key and its detail, or a rebuild.
#pragma once

#include <string>
#include <string_view>

#include "stream-contract/key_words.h"

namespace larkspool::stream_contract {

// The detail is the log's words, which never name a page key; the page says the key's.
struct VideoError {
  std::string_view key;  // a static text; empty for a rebuild
  std::string detail;
  // The capture can no longer be used as built: the pipeline is built again rather than the
  // stream ended; the detail says why.
  bool rebuild = false;

  bool operator==(const VideoError&) const = default;
};

// A failure of what `detail` says: the log says the key's words, then the detail.
inline VideoError video_failure(std::string_view key, std::string_view detail) {
  return VideoError{key, std::string(key_words(key)) + ": " + std::string(detail)};
}

// A rebuild, for the reason the detail says.
inline VideoError video_rebuild(std::string detail) { return VideoError{{}, std::move(detail), true}; }

}  // namespace larkspool::stream_contract
