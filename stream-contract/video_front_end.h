// What the video loop asks of the capture side: one run's capture and composition, built by a
// factory from the client's request, the stream's shared state and the host's events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clocks/thread_clock.h"
#include "core/result.h"
#include "stream-contract/host_event.h"
#include "stream-contract/picture_view.h"
#include "stream-contract/stream_parameters.h"
#include "stream-contract/stream_shared.h"
#include "stream-contract/video_error.h"

namespace larkspool::stream_contract {

// What the capture side's set-up decided.
struct FrontEndFacts {
  std::uint32_t width = 0, height = 0;  // the encoded picture
  std::uint32_t capture_width = 0, capture_height = 0;
  std::string display;      // the captured display as the set-up report names it
  std::uint8_t matrix = 1;  // 0 BT.601, 1 BT.709, 2 BT.2020
  bool full_range = false;
  bool hdr = false;
  // For the encoder's SEI and the client's HDR message; published once the encoder is open.
  HdrMetadata hdr_metadata;
};

// Capture and composition of one run, built by its set-up (output selection, capture, compositor).
class VideoFrontEnd {
 public:
  enum class Capture { NewImage, PointerOnly, NoImage, Lost };
  virtual ~VideoFrontEnd() = default;
  // Never waits longer than the lost-capture sleep; a rebuild (VideoError::rebuild) asks for the
  // pipeline again.
  virtual core::Expected<Capture, VideoError> capture() = 0;
  virtual bool has_image() const = 0;
  // Picture buffers the composition writes into, from 0: with two, the next picture is composed
  // into one while the encoder reads the other.
  virtual std::size_t picture_buffers() const { return 1; }
  // The last captured image with the pointer, into picture(buffer); the loop never composes into a
  // buffer the encoder still reads.
  virtual void compose(std::size_t buffer) = 0;
  virtual PictureView picture(std::size_t buffer) const = 0;
  virtual const FrontEndFacts& facts() const = 0;
  // The colour lines of the set-up, logged after the encoder's first set-up lines.
  virtual std::vector<std::string> colour_lines() const { return {}; }
};

using VideoFrontEndFactory = std::function<core::Expected<std::unique_ptr<VideoFrontEnd>, VideoError>(
    const StreamParameters& request, StreamShared& shared, const HostEventSender& events, core::ThreadClock& clock)>;

}  // namespace larkspool::stream_contract
