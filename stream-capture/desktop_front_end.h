// The capture side of a video pipeline run: the output chosen, its capture, the colour decision, the
// compositor, the HDR metadata and the pointer geometry, behind the frame loop's front end.
#pragma once

#include <memory>

#include "platform/capture/capture.h"
#include "stream-contract/video_front_end.h"

namespace larkspool::stream_capture {

// Each run opens its capture afresh on `system`, or on the desktop's own capture system when none
// is given (so a rebuild sees displays that came or went).
stream_host::VideoFrontEndFactory desktop_front_end(std::shared_ptr<platform::CaptureSystem> system = nullptr);

}  // namespace larkspool::stream_capture
