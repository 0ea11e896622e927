// The stream's video thread: raised priority, the media class, and runs of the video pipeline until
// the stream stops, rebuilding it (at most six times) when its capture can no longer be used.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "core/result.h"
#include "stream-contract/video_error.h"
#include "stream-host/session/media_thread.h"

namespace larkspool::stream_host {

inline constexpr std::uint32_t video_rebuild_limit = 6;
inline constexpr std::chrono::milliseconds video_rebuild_pause{300};

// One run of the pipeline: nothing when the stream asked it to stop.
using VideoPipelineRun = std::function<core::Expected<void, stream_contract::VideoError>(const VideoParams&)>;

// The thread body. `pause` waits between a failed run and its rebuild (tests give their own).
void run_video_with_rebuilds(VideoParams params, const VideoPipelineRun& run,
                             const std::function<void(std::chrono::milliseconds)>& pause = {});

}  // namespace larkspool::stream_host
