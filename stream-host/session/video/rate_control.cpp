// Rate decisions of the frame loop.
#include "stream-host/session/video/rate_control.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "stream-encode/encoder_params.h"
#include "stream-host/media/video_tx.h"

namespace larkspool::stream_host {

// Turns a requested bitrate, frame rate and repair share into encoder settings through small pure
// functions, and keeps in RateControl what the encoder currently runs with. open() sets that
// state, wanted() compares new requests with it without changing it, and the caller records what
// the encoder took, so a change not recorded is reported again next time. The text functions word
// the result for the log.
std::uint32_t target_kbps(std::uint32_t requested, std::uint32_t negotiated) {
  return std::clamp<std::uint32_t>(requested, 500, std::max<std::uint32_t>(negotiated, 500));
}

std::uint32_t encoder_kbps_for(std::uint32_t target, std::uint32_t repair_percent, std::uint32_t audio_channels) {
  auto minus = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; };
  // Widened to 64 bits because target * 100 can overflow 32; a share above 100 counts as 100, so
  // the subtraction cannot wrap.
  std::uint32_t e = std::uint32_t(std::uint64_t(target) * (100 - std::min<std::uint32_t>(repair_percent, 100)) / 100);
  // Audio and margin are cut from the full target, not from what is left: 20000 at 20 % with two
  // channels gives 16000, then 15808, then 15308.
  e = minus(e, std::min<std::uint32_t>(target / 5, 96 * std::max<std::uint32_t>(audio_channels, 1)));
  e = minus(e, std::min<std::uint32_t>(target / 10, 500));
  return std::max<std::uint32_t>(e, 500);
}

std::uint32_t frame_rate_in_effect(std::uint32_t requested, std::uint32_t negotiated) {
  std::uint32_t top = std::max<std::uint32_t>(negotiated, 1);
  // The lower limit may not exceed the upper one, or clamp is undefined: negotiated 5 gives 5..5,
  // negotiated 60 gives 10..60.
  return std::clamp<std::uint32_t>(requested, std::min<std::uint32_t>(10, top), top);
}

std::uint32_t repair_percent_in_effect(std::uint32_t requested) { return std::clamp<std::uint32_t>(requested, 5, 60); }

std::uint32_t held_kbps(std::uint32_t max_frame_bytes, std::uint32_t fps) {
  // Division drops the fraction, so the floor of 1 keeps the rate from becoming zero.
  return std::max<std::uint32_t>(stream_encode::bounded_rate_bps(max_frame_bytes, fps, 1) / 1000, 1);
}

RateControl::RateControl(std::uint32_t negotiated_kbps, std::uint32_t negotiated_fps, std::uint32_t audio_channels,
                         std::uint64_t packet_size)
    : negotiated_kbps_(negotiated_kbps),
      negotiated_fps_(negotiated_fps),
      audio_channels_(std::max<std::uint32_t>(audio_channels, 1)),
      packet_size_(packet_size),
      fps_(std::max<std::uint32_t>(negotiated_fps, 1)) {}

std::uint32_t RateControl::frame_bound(std::uint32_t repair_percent) const {
  return packet_size_ == 0 ? 0 : largest_frame_bytes(packet_size_, repair_percent);
}

std::uint32_t RateControl::opening_target(std::uint32_t requested_kbps) {
  return std::max<std::uint32_t>(requested_kbps, 500);
}

std::uint32_t RateControl::open(std::uint32_t target, std::uint32_t repair_percent) {
  // Frame rate and bound are set first because held_kbps() below reads both.
  fps_ = std::max<std::uint32_t>(negotiated_fps_, 1);
  max_frame_bytes_ = frame_bound(repair_percent);
  // The hold comes after the 500 floor, so a tight frame bound can push the rate below 500.
  encoder_kbps_ = std::min(encoder_kbps_for(target, repair_percent, audio_channels_),
                           held_kbps(max_frame_bytes_, fps_));
  return encoder_kbps_;
}

RateChange RateControl::wanted(const RateRequest& request, std::uint32_t repair_percent) const {
  RateChange change;
  change.target_kbps = target_kbps(request.bitrate_kbps, negotiated_kbps_);
  std::uint32_t r = frame_rate_in_effect(request.fps, negotiated_fps_);
  std::uint32_t bound = frame_bound(repair_percent);
  // Uses the requested frame rate, not the one in effect, so a frame-rate request alone can also
  // change the bitrate.
  std::uint32_t e = std::min(encoder_kbps_for(change.target_kbps, repair_percent, audio_channels_),
                             held_kbps(bound, r));
  // Rate and bound travel together, even if one is unchanged, since bitrate_applied() stores both.
  if (e != encoder_kbps_ || bound != max_frame_bytes_) {
    change.encoder_kbps = e;
    change.max_frame_bytes = bound;
  }
  if (r != fps_) change.fps = r;
  return change;
}

std::optional<std::string> RateControl::rebuilt_line(const std::string& because) {
  // The flag is set by the first call, whatever its cause; later causes yield nothing.
  if (std::exchange(rebuild_noted_, true)) return std::nullopt;
  return fmt::format("vídeo: {}; el cambio de tasa se hace con un codificador nuevo (y un fotograma clave)", because);
}

std::string RateControl::applied_line() const {
  return fmt::format("calidad aplicada: {} kbps · {} fps", encoder_kbps_, fps_);
}

std::optional<std::string> RateControl::held_line(std::uint32_t target, std::uint32_t repair_percent) const {
  std::uint32_t unheld = encoder_kbps_for(target, repair_percent, audio_channels_);
  std::uint32_t held = held_kbps(max_frame_bytes_, fps_);
  // The last test drops the line while the encoder still runs at another rate, such as before a
  // change is recorded.
  if (max_frame_bytes_ == 0 || unheld <= held || encoder_kbps_ != held) return std::nullopt;
  return fmt::format(
      "tasa: el cliente pidió {} kb/s; para que cada fotograma quepa en cuatro bloques ({} B), el codificador va a {} "
      "kb/s a {} fps en vez de {}",
      target, max_frame_bytes_, held, fps_, unheld);
}

}  // namespace larkspool::stream_host
