// The two texts of the RTSP negotiation that carry stream content: the host's stream description
// (DESCRIBE) and the client's stream parameters (ANNOUNCE), read into a StreamRequest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream-host/state/host_config.h"

namespace larkspool::stream_host {

// Fixed at the session runtime's start and copied into every RTSP connection.
struct DescribeConfig {
  std::uint32_t encryption_supported = 1;
  std::uint32_t encryption_requested = 1;
  std::uint32_t feature_flags = 0;  // 1 when touch and pen can be injected
  bool hevc = false;

  bool operator==(const DescribeConfig&) const = default;
};

// Whether HEVC may be offered: bit 0x100 of the codec-mode mask.
constexpr std::uint32_t codec_mode_hevc_bit = 0x100;

// The injector's touch and pen capability is a feature flag of the description.
DescribeConfig describe_config_for(const HostConfig& config, bool touch_and_pen_available);

// The client's stream parameters for one stream.
struct StreamRequest {
  std::string display;            // the media start sets the display to capture
  std::string client_extensions;  // the client's "x-ls-" attribute lines joined by " · "
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  std::uint32_t packet_size = 64;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t min_fec_packets = 2;
  std::uint32_t slices_per_frame = 1;
  std::uint32_t max_ref_frames = 0;
  EncoderTuning encoder;
  std::uint32_t frame_times = 0;
  std::uint32_t encryption_enabled = 0;  // bit 0: encrypted control channel
  std::uint32_t audio_channels = 2;
  std::uint32_t audio_packet_ms = 5;
  std::uint32_t csc_mode = 0;
  bool hdr_requested = false;
  bool hdr_capable = false;
  InputAllow input;
  bool telemetry = false;
  bool audio_high_quality = false;
  std::uint8_t codec = 0;  // 0 H.264, 1 HEVC, 2 AV1

  bool operator==(const StreamRequest&) const = default;
};

// The DESCRIBE body: LF-ended lines, 242 bytes without HEVC and 270 with it (feature flags 1).
std::string stream_description_text(const DescribeConfig& config);

// The request an ANNOUNCE body describes; absent when a required attribute is missing or is not
// a number. `host_header` is the request's "host" header when it has one.
std::optional<StreamRequest> stream_request_from_announce(std::string_view body,
                                                          std::optional<std::string_view> host_header);

}  // namespace larkspool::stream_host
