// Which desktop output a stream captures: the output list, the selection by display name, the
// opening of the chosen output and the capture thread's priority line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/capture/capture.h"
#include "platform/process/thread.h"
#include "stream-capture/capture_error.h"
#include "stream-contract/host_event.h"

namespace larkspool::stream_capture {

// The outputs are the capture system's, named as X names them (CaptureOutput): the primary first.
using platform::CaptureOutput;

// Every output in the order the capture system gives them. Any thread.
core::Expected<std::vector<CaptureOutput>, CaptureError> list_capture_outputs(platform::CaptureSystem& system);

// The first output; none when there is none or the list fails.
std::optional<std::string> primary_output_name(platform::CaptureSystem& system);

struct OutputSelection {
  std::string device_name;
  std::int32_t left = 0, top = 0;

  bool operator==(const OutputSelection&) const = default;
};

// The wanted name, trimmed, picks an output (ASCII letters without regard to case); otherwise the
// first, with a log line when a name was given and not found.
OutputSelection select_capture_output(const std::vector<CaptureOutput>& outputs, std::string_view wanted,
                                      const stream_contract::HostEventSender& events);

// Equal byte length, ASCII letters compared without regard to case, other bytes exactly.
bool same_device_name(std::string_view a, std::string_view b);

// The selected output as it is now; NoSuchOutput when it is no longer there.
core::Expected<CaptureOutput, CaptureError> open_capture_output(platform::CaptureSystem& system,
                                                                const OutputSelection& selection);

// The priority line: the class the video thread obtained and its nice value afterwards.
std::string video_priority_line(platform::ThreadClass obtained, int nice);
// Raises the calling (video) thread as far as the system allows and logs what it obtained.
void raise_video_priority(const stream_contract::HostEventSender& events);

}  // namespace larkspool::stream_capture
