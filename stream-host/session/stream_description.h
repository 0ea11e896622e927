// The two texts of the RTSP negotiation that carry stream content: the host's stream description
// (DESCRIBE) and the client's stream parameters (ANNOUNCE), read into a StreamParameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream-contract/stream_parameters.h"
#include "stream-host/media/video_tx.h"
#include "stream-host/state/host_config.h"

namespace larkspool::stream_host {

// Fixed at the session runtime's start and copied into every RTSP connection.
struct DescribeConfig {
  std::uint32_t encryption_supported = 1;
  std::uint32_t encryption_requested = 1;
  std::uint32_t feature_flags = 0;  // 1 when touch and pen can be injected
  bool hevc = false;
  // The H.264 encoder answers a lost frame with a recovery frame: the client may then report lost
  // frames instead of asking for a key frame.
  bool ref_pic_invalidation = false;

  bool operator==(const DescribeConfig&) const = default;
};

// Whether HEVC may be offered: bit 0x100 of the codec-mode mask.
constexpr std::uint32_t codec_mode_hevc_bit = 0x100;

// The injector's touch and pen capability is a feature flag of the description; reference-picture
// invalidation is offered when the H.264 encoder can answer it.
DescribeConfig describe_config_for(const HostConfig& config, bool touch_and_pen_available);

// The DESCRIBE body: LF-ended lines, 242 bytes without HEVC and 270 with it (feature flags 1), 37
// more with reference-picture invalidation.
std::string stream_description_text(const DescribeConfig& config);

// The request an ANNOUNCE body describes; absent when a required attribute is missing or is not
// a number. `host_header` is the request's "host" header when it has one.
std::optional<stream_contract::StreamParameters> stream_parameters_from_announce(
    std::string_view body, std::optional<std::string_view> host_header);

// The largest side of a picture a stream may ask for, whatever the encoder would take.
constexpr std::uint32_t stream_max_side = 8192;
// The largest picture, in luma samples, that any level of H.264 or HEVC allows (8192 × 4352).
constexpr std::uint64_t stream_max_samples = 35'651'584;
// No display refreshes faster; the encoder takes the rate as a signed number.
constexpr std::uint32_t stream_max_fps = 1000;
// A video datagram is the packet size and 16 bytes more, and a UDP datagram carries 65,507 bytes.
constexpr std::uint32_t stream_max_packet_size = 65'507 - 16;

// Whether the picture the request asks for can be captured and encoded here: both sides from 1 to
// `stream_max_side`, no more samples than `stream_max_samples`, and within the limits of the
// encoder of the requested codec. A request past them is refused at the ANNOUNCE, before anything
// is sized after it.
bool stream_size_fits(const stream_contract::StreamParameters& request);

// Whether the host can serve the stream as asked: a picture that fits, a frame rate up to
// `stream_max_fps`, and a packet size the packetiser makes as it is (from its smallest to what a
// UDP datagram holds).
bool stream_parameters_servable(const stream_contract::StreamParameters& request);

}  // namespace larkspool::stream_host
