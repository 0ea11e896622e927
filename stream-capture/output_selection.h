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

struct OutputInfo {
  std::string adapter_name;
  std::string device_name;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  bool software_adapter = false;
  bool attached = false;
  bool hdr = false;

  bool operator==(const OutputInfo&) const = default;
};

// Every output of every adapter in enumeration order. An adapter or output whose description
// cannot be read fails the whole list. Any thread.
core::Expected<std::vector<OutputInfo>, CaptureError> enumerate_dxgi_outputs(platform::CaptureSystem& system);

// The first attached output not on a software adapter; none when there is none or the list fails.
std::optional<std::string> primary_output_name(platform::CaptureSystem& system);

struct OutputSelection {
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  std::string device_name;
  std::int32_t left = 0, top = 0;

  bool operator==(const OutputSelection&) const = default;
};

// The wanted name, trimmed, picks an attached output (ASCII letters without regard to case);
// otherwise the primary output, with a log line when a name was given and not found.
OutputSelection select_capture_output(const std::vector<OutputInfo>& outputs, std::string_view wanted,
                                      const stream_contract::HostEventSender& events);

// Equal byte length, ASCII letters compared without regard to case, other bytes exactly.
bool same_device_name(std::string_view a, std::string_view b);

// The selected output as it is now; NoSuchOutput when its indexes lead nowhere, OutputNotAttached
// when it left the desktop.
core::Expected<platform::OutputDesc, CaptureError> open_capture_output(platform::CaptureSystem& system,
                                                                       const OutputSelection& selection);

// The priority line: the class the video thread obtained and its nice value afterwards.
std::string video_priority_line(platform::ThreadClass obtained, int nice);
// Raises the calling (video) thread as far as the system allows and logs what it obtained.
void raise_video_priority(const stream_contract::HostEventSender& events);

}  // namespace larkspool::stream_capture
