// Loopback capture of an output at 48 kHz float, with the gain that undoes the output's own
// (software) volume, since what is captured is what that volume leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "stream-audio/audio_endpoints.h"

namespace larkspool::stream_audio {

struct LoopbackCapture {
  platform::SoundServer server;  // the service the output is on: its volume is read and set there
  std::chrono::steady_clock::time_point last_volume_check{};
  std::unique_ptr<platform::LoopbackStream> stream;
  // The output whose volume is compensated; only kept when the service scales its samples itself.
  std::optional<std::string> endpoint_volume;
  // Its volume reads, over one connection for the life of the capture.
  std::unique_ptr<platform::OutputVolumeReader> volume_reader;
  std::uint32_t channels = 2;
  float gain = 1.0f;
  bool full_volume = false;  // raised to full volume by the audio thread: the gain stays 1
};

// `id` none or empty: the default output. Channels other than 1, 2, 6 or 8: UnsupportedFormat.
AudioResult<LoopbackCapture> open_loopback_capture(const platform::SoundServer& server,
                                                   const std::optional<std::string>& id, std::uint32_t channels);

// Recomputes the gain: 10^(−dB/20) capped at 100 below 0 dB and not muted, else 1.
void update_volume_compensation(LoopbackCapture& capture);

// Sets the output's volume scalar (clamped to 0 … 1) when it is compensated, ignoring a failure;
// clears full_volume always.
void set_endpoint_volume(LoopbackCapture& capture, float level);

// The gain for an output at `decibels`, muted or not.
float compensation_gain(double decibels, bool muted);

}  // namespace larkspool::stream_audio
