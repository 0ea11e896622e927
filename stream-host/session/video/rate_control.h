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
  std::optional<std::uint32_t> max_frame_bytes;  // the frame bound, with the rate
};

class RateControl {
 public:
  // The negotiated rate and frame rate bound every request; audio channels take their share. With
  // a packet size (0: none) every frame is bound to what four blocks of those packets carry at the
  // repair share in effect, and the encoder rate is held where one picture at the frame rate in
  // effect would not fit it: a library's VBV holds at least one picture at its rate.
  RateControl(std::uint32_t negotiated_kbps, std::uint32_t negotiated_fps, std::uint32_t audio_channels,
              std::uint64_t packet_size = 0);

  // The opening target for the client's requested rate: not bounded by the negotiated rate, only
  // kept at 500 or more.
  static std::uint32_t opening_target(std::uint32_t requested_kbps);
  // The opening encoder rate for that target and the opening repair share, now in effect with the
  // negotiated frame rate.
  std::uint32_t open(std::uint32_t target_kbps, std::uint32_t repair_percent);
  RateChange wanted(const RateRequest& request, std::uint32_t repair_percent) const;
  void bitrate_applied(std::uint32_t encoder_kbps, std::uint32_t max_frame_bytes) {
    encoder_kbps_ = encoder_kbps;
    max_frame_bytes_ = max_frame_bytes;
  }
  void frame_rate_applied(std::uint32_t fps) { fps_ = fps; }

  // The line for a rate the running encoder could not take in place: once per run, since the same
  // cause usually repeats with every change.
  std::optional<std::string> rebuilt_line(const std::string& because);
  // The line once a change has been applied.
  std::string applied_line() const;
  // The line for an encoder rate the frame bound in effect holds: the client's target and the rate
  // held to. None when the target's encoder rate fits, or the encoder does not run at the held one.
  std::optional<std::string> held_line(std::uint32_t target_kbps, std::uint32_t repair_percent) const;

  std::uint32_t encoder_kbps() const { return encoder_kbps_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t audio_channels() const { return audio_channels_; }
  // The frame bound in effect (0: none).
  std::uint32_t max_frame_bytes() const { return max_frame_bytes_; }
  // The frame bound at a repair share (0: none).
  std::uint32_t frame_bound(std::uint32_t repair_percent) const;

 private:
  std::uint32_t negotiated_kbps_;
  std::uint32_t negotiated_fps_;
  std::uint32_t audio_channels_;
  std::uint64_t packet_size_;
  std::uint32_t max_frame_bytes_ = 0;
  std::uint32_t encoder_kbps_ = 500;
  std::uint32_t fps_ = 1;
  bool rebuild_noted_ = false;
};

// Repair shares the loop applies: within 5..60.
std::uint32_t repair_percent_in_effect(std::uint32_t requested);

// The most the encoder gets at `fps` under a frame bound of `max_frame_bytes` (0: no bound).
std::uint32_t held_kbps(std::uint32_t max_frame_bytes, std::uint32_t fps);

}  // namespace larkspool::stream_host
