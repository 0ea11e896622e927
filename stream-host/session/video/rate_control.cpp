// Rate decisions of the frame loop.
#include "stream-host/session/video/rate_control.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace larkspool::stream_host {

std::uint32_t target_kbps(std::uint32_t requested, std::uint32_t negotiated) {
  return std::clamp<std::uint32_t>(requested, 500, std::max<std::uint32_t>(negotiated, 500));
}

std::uint32_t encoder_kbps_for(std::uint32_t target, std::uint32_t repair_percent, std::uint32_t audio_channels) {
  auto minus = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; };
  std::uint32_t e = std::uint32_t(std::uint64_t(target) * (100 - std::min<std::uint32_t>(repair_percent, 100)) / 100);
  e = minus(e, std::min<std::uint32_t>(target / 5, 96 * std::max<std::uint32_t>(audio_channels, 1)));
  e = minus(e, std::min<std::uint32_t>(target / 10, 500));
  return std::max<std::uint32_t>(e, 500);
}

std::uint32_t frame_rate_in_effect(std::uint32_t requested, std::uint32_t negotiated) {
  std::uint32_t top = std::max<std::uint32_t>(negotiated, 1);
  return std::clamp<std::uint32_t>(requested, std::min<std::uint32_t>(10, top), top);
}

std::uint32_t repair_percent_in_effect(std::uint32_t requested) { return std::clamp<std::uint32_t>(requested, 5, 60); }

RateControl::RateControl(std::uint32_t negotiated_kbps, std::uint32_t negotiated_fps, std::uint32_t audio_channels)
    : negotiated_kbps_(negotiated_kbps),
      negotiated_fps_(negotiated_fps),
      audio_channels_(std::max<std::uint32_t>(audio_channels, 1)),
      fps_(std::max<std::uint32_t>(negotiated_fps, 1)) {}

std::uint32_t RateControl::opening_target(std::uint32_t requested_kbps) {
  return std::max<std::uint32_t>(requested_kbps, 500);
}

std::uint32_t RateControl::open(std::uint32_t target, std::uint32_t repair_percent) {
  fps_ = std::max<std::uint32_t>(negotiated_fps_, 1);
  encoder_kbps_ = encoder_kbps_for(target, repair_percent, audio_channels_);
  return encoder_kbps_;
}

RateChange RateControl::wanted(const RateRequest& request, std::uint32_t repair_percent) const {
  RateChange change;
  change.target_kbps = target_kbps(request.bitrate_kbps, negotiated_kbps_);
  std::uint32_t e = encoder_kbps_for(change.target_kbps, repair_percent, audio_channels_);
  if (e != encoder_kbps_) change.encoder_kbps = e;
  std::uint32_t r = frame_rate_in_effect(request.fps, negotiated_fps_);
  if (r != fps_) change.fps = r;
  return change;
}

std::optional<std::string> RateControl::rebuilt_line(const std::string& because) {
  if (std::exchange(rebuild_noted_, true)) return std::nullopt;
  return fmt::format("vídeo: {}; el cambio de tasa se hace con un codificador nuevo (y un fotograma clave)", because);
}

std::string RateControl::applied_line() const {
  return fmt::format("calidad aplicada: {} kbps · {} fps", encoder_kbps_, fps_);
}

}  // namespace larkspool::stream_host
