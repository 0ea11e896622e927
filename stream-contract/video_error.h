// How a run of the video pipeline ends: a page key and its detail, or a rebuild.
#pragma once

#include <string>
#include <string_view>

#include "stream-contract/key_words.h"

namespace larkspool::stream_contract {

// The detail is for the page and may name the key, as an error's display text does; `said` is the
// same in the log's words, which never name a page key.
struct VideoError {
  std::string_view key;  // a static text; empty for a rebuild
  std::string detail;
  std::string said;
  // The capture can no longer be used as built: the pipeline is built again rather than the
  // stream ended; the detail says why.
  bool rebuild = false;

  bool operator==(const VideoError&) const = default;
};

// A failure whose detail names no page key: the log says the key's words, then the detail.
inline VideoError video_failure(std::string_view key, std::string detail) {
  std::string said = std::string(key_words(key)) + ": " + detail;
  return VideoError{key, std::move(detail), std::move(said)};
}

// A rebuild; `said` is the detail in the log's words when the detail names a page key.
inline VideoError video_rebuild(std::string detail, std::string said) {
  return VideoError{{}, std::move(detail), std::move(said), true};
}
inline VideoError video_rebuild(std::string detail) {
  std::string said = detail;
  return video_rebuild(std::move(detail), std::move(said));
}

}  // namespace larkspool::stream_contract
