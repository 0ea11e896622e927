// The capture side of a video pipeline run: the output chosen, its capture, the colour decision, the
// compositor, the HDR metadata and the pointer geometry, behind the frame loop's front end.
#pragma once

#include <memory>

#include "platform/capture/capture.h"
#include "stream-contract/video_front_end.h"

namespace larkspool::stream_capture {

// Each run opens its capture afresh on `system`; the HDR state of the display it shows is asked of
// the display system `displays` chooses.
stream_contract::VideoFrontEndFactory desktop_front_end(std::shared_ptr<platform::CaptureSystem> system,
                                                        platform::PlatformOptions displays);
// Each run opens a capture system of its own on `options` (so a rebuild sees displays that came or
// went): the X display the composition root names, never one the environment does.
stream_contract::VideoFrontEndFactory desktop_front_end(platform::CaptureSystemOptions options);

}  // namespace larkspool::stream_capture
