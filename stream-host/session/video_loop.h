// One run of the video pipeline: the set-up of the encoder on the capture side's picture, then the
// paced frame loop from capture to the paced sender, with the client's and the host's requests,
// the statistics and the log lines of a stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "stream-encode/encoder.h"
#include "stream-host/contract/video_front_end.h"
#include "stream-host/media/video_tx.h"
#include "stream-host/session/media_thread.h"

namespace larkspool::stream_host {

inline constexpr std::chrono::microseconds pacing_spin_margin{300};

// The steady clock; a block until a deadline sleeps on the monotonic timer until 300 µs before it
// and spins the rest.
core::ThreadClock& steady_loop_clock();

// Pacing: 1,000,000 / max(fps, 1) microseconds.
std::chrono::nanoseconds frame_interval_for(std::uint32_t fps);
// A deadline that is reached or missed moves to the first slot after now.
std::chrono::steady_clock::time_point skip_missed_slots(std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::steady_clock::time_point now,
                                                        std::chrono::nanoseconds interval);

// The client's target: requested, at least 500, at most the negotiated rate (itself at least 500).
std::uint32_t target_kbps(std::uint32_t requested, std::uint32_t negotiated);
// What the encoder gets of a target: less the repair share, 96 kb/s per audio channel (at most a
// fifth) and a 10 % margin (at most 500); never below 500.
std::uint32_t encoder_kbps_for(std::uint32_t target, std::uint32_t repair_percent, std::uint32_t audio_channels);
// The frame rate in effect: the request within min(10, negotiated)..negotiated (a negotiated rate
// below 10 is used as it is).
std::uint32_t frame_rate_in_effect(std::uint32_t requested, std::uint32_t negotiated);

// The first-3-seconds line from (frame index, letter) entries.
std::string first_seconds_line(const std::vector<std::pair<std::uint32_t, char>>& entries);

// The statistics window of the loop: logged every 3 s.
struct StatsWindow {
  std::chrono::steady_clock::time_point start{};
  std::uint64_t frames = 0, bytes = 0, key_frames = 0, held_back = 0, late_gaps = 0;
  std::chrono::nanoseconds largest_gap{0};
  std::uint32_t capture_us = 0, encode_us = 0, packetize_us = 0, send_us = 0, iteration_us = 0;
};
struct StatsTotals {
  std::uint32_t applied_fps = 0;
  std::uint32_t encoder_kbps = 0;
  std::uint64_t last_encode_us = 0;
  std::uint64_t new_images = 0, repeated = 0, cursor_only = 0, gdi_snapshots = 0;
};
// The two lines of a window `elapsed` long.
std::pair<std::string, std::string> stats_lines(const StatsWindow& window, std::chrono::nanoseconds elapsed,
                                                const StatsTotals& totals);

// The encoder parameters of a stream: codec (AV1 becomes H.264), size, rate, slices, references,
// the host's tuning and the colour the capture side chose. Log lines go to `log`.
stream_encode::EncoderParams stream_encoder_params(const StreamRequest& request, const FrontEndFacts& facts,
                                                   std::uint32_t encoder_kbps, const HdrMetadata& hdr,
                                                   const std::function<void(std::string)>& log);

// The set-up line for a client that keeps one reference frame: no long-term references, and the
// intra refresh the encoder opened with (its period and the pictures a wave takes), or none.
std::string one_reference_line(const stream_encode::EncoderParams& opened, const stream_encode::EncoderCaps& caps);

// Whether the picture `frames_since_key` after the key frame belongs to an intra-refresh wave: the
// libraries start one every period after the key frame, spread over the count.
bool in_refresh_wave(const stream_encode::EncoderParams& opened, std::uint64_t frames_since_key);

// Where one sent frame's time went, in microseconds: capture, compose and encode, packetise, send,
// and the whole from the capture's start to the last datagram handed to the system; `compose_us`
// is the part of `encode_us` the composition took; `bytes` the encoded frame's size.
struct FrameStages {
  std::uint32_t capture_us = 0, encode_us = 0, packetize_us = 0, send_us = 0, total_us = 0;
  std::uint32_t compose_us = 0;
  std::uint32_t bytes = 0;
};
using FrameObserver = std::function<void(const FrameStages&)>;

// One run: set-up, then frames until `stop` (nothing) or a failure. The observer (a benchmark's)
// sees every frame sent.
core::Expected<void, VideoError> run_video_pipeline(const VideoParams& params, const VideoFrontEndFactory& front_end,
                                                    core::ThreadClock& clock, const FrameObserver& observer = {});

}  // namespace larkspool::stream_host
