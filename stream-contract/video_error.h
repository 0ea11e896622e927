// How a run of the video pipeline ends: a page key ("capture.rebuild" asks for a rebuild) and a
// Spanish detail.
#pragma once

#include <string>
#include <string_view>

namespace larkspool::stream_contract {

struct VideoError {
  std::string_view key;  // a static text
  std::string detail;

  bool operator==(const VideoError&) const = default;
};

inline constexpr std::string_view video_rebuild_key = "capture.rebuild";

}  // namespace larkspool::stream_contract
