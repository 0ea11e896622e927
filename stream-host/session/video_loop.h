// One run of the video pipeline: the set-up of the encoder on the capture side's picture, then the
// paced frame loop from capture to the paced sender. Its stages live in video/: the pacer, rate
// control, the key-frame and reference policy and the statistics window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "stream-contract/video_front_end.h"
#include "stream-encode/encoder.h"
#include "stream-host/media/video_tx.h"
#include "stream-host/session/media_thread.h"
#include "stream-host/session/video/frame_pacer.h"
#include "stream-host/session/video/key_frame_policy.h"
#include "stream-host/session/video/rate_control.h"
#include "stream-host/session/video/stats_window.h"

namespace larkspool::stream_host {

inline constexpr std::chrono::microseconds pacing_spin_margin{300};

// The steady clock; a block until a deadline sleeps on the monotonic timer until 300 µs before it
// and spins the rest.
core::ThreadClock& steady_loop_clock();

// The encoder parameters of a stream: codec (AV1 becomes H.264), size, rate, slices, references,
// the host's tuning and the colour the capture side chose. Log lines go to `log`.
stream_encode::EncoderParams stream_encoder_params(const stream_contract::StreamParameters& request,
                                                   const stream_contract::FrontEndFacts& facts,
                                                   std::uint32_t encoder_kbps, const stream_contract::HdrMetadata& hdr,
                                                   const std::function<void(std::string)>& log);

// The set-up line for a client that keeps one reference frame: no long-term references, and the
// intra refresh the encoder opened with (its period and the pictures a wave takes), or none.
std::string one_reference_line(const stream_encode::EncoderParams& opened, const stream_encode::EncoderCaps& caps);

// Where one sent frame's time went, in microseconds: capture, the encoder's call, packetise, send,
// and the whole from the capture's start to the last datagram handed to the system; `compose_us`
// the composition (conversion) between capture and encode; `bytes` the encoded frame's size and
// `encoded` its bytes, valid during the call.
struct FrameStages {
  std::uint32_t capture_us = 0, encode_us = 0, packetize_us = 0, send_us = 0, total_us = 0;
  std::uint32_t compose_us = 0;
  std::uint32_t bytes = 0;
  std::span<const std::uint8_t> encoded;
};
using FrameObserver = std::function<void(const FrameStages&)>;

// One run: set-up, then frames until `stop` (nothing) or a failure. The observer (a benchmark's)
// sees every frame sent.
core::Expected<void, stream_contract::VideoError> run_video_pipeline(
    const VideoParams& params, const stream_contract::VideoFrontEndFactory& front_end, core::ThreadClock& clock,
    const FrameObserver& observer = {});

}  // namespace larkspool::stream_host
