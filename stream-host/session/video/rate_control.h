// The stream's rate in effect: what the encoder gets of the client's requested rate, the frame rate
// within what was negotiated, and the repair share. Decisions only; the loop hands them to the
// encoder and reports back what it took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace larkspool::stream_host {

// The client's target: requested, at least 500, at most the negotiated rate (itself at least 500).
std::uint32_t target_kbps(std::uint32_t requested, std::uint32_t negotiated);
// What the encoder gets of a target: less the repair share, 96 kb/s per audio channel (at most a
// fifth) and a 10 % margin (at most 500); never below 500.
std::uint32_t encoder_kbps_for(std::uint32_t target, std::uint32_t repair_percent, std::uint32_t audio_channels);
// The frame rate in effect: the request within min(10, negotiated)..negotiated (a negotiated rate
// below 10 is used as it is).
std::uint32_t frame_rate_in_effect(std::uint32_t requested, std::uint32_t negotiated);

// The client's requests as the loop reads them at one iteration.
struct RateRequest {
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t fps = 0;
};

// What the encoder should change to; empty fields are already in effect.
struct RateChange {
  std::uint32_t target_kbps = 0;
  std::optional<std::uint32_t> encoder_kbps;
  std::optional<std::uint32_t> fps;
};

class RateControl {
 public:
  // The negotiated rate and frame rate bound every request; audio channels take their share.
  RateControl(std::uint32_t negotiated_kbps, std::uint32_t negotiated_fps, std::uint32_t audio_channels);

  // The opening target for the client's requested rate: not bounded by the negotiated rate, only
  // kept at 500 or more.
  static std::uint32_t opening_target(std::uint32_t requested_kbps);
  // The opening encoder rate for that target and the opening repair share, now in effect with the
  // negotiated frame rate.
  std::uint32_t open(std::uint32_t target_kbps, std::uint32_t repair_percent);
  RateChange wanted(const RateRequest& request, std::uint32_t repair_percent) const;
  void bitrate_applied(std::uint32_t encoder_kbps) { encoder_kbps_ = encoder_kbps; }
  void frame_rate_applied(std::uint32_t fps) { fps_ = fps; }

  // The line for a rate the running encoder could not take in place: once per run, since the same
  // cause usually repeats with every change.
  std::optional<std::string> rebuilt_line(const std::string& because);
  // The line once a change has been applied.
  std::string applied_line() const;

  std::uint32_t encoder_kbps() const { return encoder_kbps_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t audio_channels() const { return audio_channels_; }

 private:
  std::uint32_t negotiated_kbps_;
  std::uint32_t negotiated_fps_;
  std::uint32_t audio_channels_;
  std::uint32_t encoder_kbps_ = 500;
  std::uint32_t fps_ = 1;
  bool rebuild_noted_ = false;
};

// Repair shares the loop applies: within 5..60.
std::uint32_t repair_percent_in_effect(std::uint32_t requested);

}  // namespace larkspool::stream_host
