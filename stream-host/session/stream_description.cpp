// The stream description and the ANNOUNCE attributes.
#include "stream-host/session/stream_description.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/text/decimal.h"
#include "core/text/utf8.h"
#include "stream-contract/video_codec.h"
#include "stream-encode/encoder.h"

namespace larkspool::stream_host {

namespace {

// Both directions of the RTSP negotiation text are handled here. Going out, the host's settings
// and the H.264 encoder's capabilities become a DescribeConfig, which is printed as attribute
// lines followed by the Opus layouts. Coming in, an ANNOUNCE body is cut into lines, its "a="
// lines are gathered in a map, and a StreamParameters is filled from them. That parse only refuses
// missing or non-numeric required attributes and adjusts a few values. The range checks are
// separate functions to run on its result, before anything is sized after the request.
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto end = body.find('\n', start);
    auto line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(core::trim_end_unicode_space(line));
    // The last piece is pushed before leaving, so a body ending in a newline yields one more,
    // empty line, and an empty body yields a single empty one; the "a=" test drops both.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Opus layouts offered: channels, streams, coupled streams.
struct SurroundLayout {
  std::uint32_t channels, streams, coupled;
};
// The stereo entry appears twice and so prints two identical lines; the 242 bytes stated in the
// header count both.
constexpr SurroundLayout offered_layouts[] = {{2, 1, 1}, {2, 1, 1}, {6, 4, 2}, {8, 5, 3}};

std::string surround_params(const SurroundLayout& layout) {
  std::string text = fmt::format("{}{}{}", layout.channels, layout.streams, layout.coupled);
  std::vector<std::uint32_t> mapping;
  for (std::uint32_t i = 0; i < layout.channels; ++i) mapping.push_back(i);
  // Index 3 moves to the end of the mapping: six channels give 0,1,2,4,5,3 and the text
  // "642012453", while stereo stays in order as "21101". The bound also keeps begin() + 3 on an
  // existing element.
  if (layout.channels >= 4) {
    mapping.erase(mapping.begin() + 3);
    mapping.push_back(3);
  }
  for (auto entry : mapping) text += fmt::format("{}", entry);
  return text;
}

}  // namespace

DescribeConfig describe_config_for(const HostConfig& config, bool touch_and_pen_available) {
  // The encryption fields are not set here and keep their defaults of 1.
  DescribeConfig described;
  described.feature_flags = touch_and_pen_available ? 1 : 0;
  described.hevc = (config.codec_modes & codec_mode_hevc_bit) != 0;
  described.ref_pic_invalidation =
      stream_encode::query_encoder_caps(stream_contract::VideoCodec::H264).ref_pic_invalidation;
  return described;
}

std::string stream_description_text(const DescribeConfig& config) {
  std::string text;
  text += fmt::format("a=x-ss-general.featureFlags:{}\n", config.feature_flags);
  text += fmt::format("a=x-ss-general.encryptionSupported:{}\n", config.encryption_supported);
  text += fmt::format("a=x-ss-general.encryptionRequested:{}\n", config.encryption_requested);
  if (config.ref_pic_invalidation) text += "a=x-nv-video[0].refPicInvalidation:1\n";
  if (config.hevc) text += "sprop-parameter-sets=AAAAAU\n";
  for (const auto& layout : offered_layouts)
    text += fmt::format("a=fmtp:97 surround-params={}\n", surround_params(layout));
  return text;
}

std::optional<stream_contract::StreamParameters> stream_parameters_from_announce(
    std::string_view body, std::optional<std::string_view> host_header) {
  auto lines = body_lines(body);
  std::map<std::string, std::string, std::less<>> attributes;
  std::string extensions;
  for (auto line : lines) {
    if (!line.starts_with("a=")) continue;
    auto rest = line.substr(2);
    // Runs before the colon test, so an extension line without a value is still listed.
    if (rest.starts_with("x-ls-")) {
      if (!extensions.empty()) extensions += " \u00b7 ";
      extensions += rest;
    }
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    // The split is at the first colon, so a value may hold more of them; when a name repeats, the
    // last line wins.
    attributes.insert_or_assign(std::string(rest.substr(0, colon)),
                                std::string(core::trim_unicode_space(rest.substr(colon + 1))));
  }
  // Absent and unparsable look the same to the caller: a required attribute refuses the request,
  // an optional one falls back to its default.
  auto number = [&](std::string_view name) -> std::optional<std::uint32_t> {
    auto found = attributes.find(name);
    if (found == attributes.end()) return std::nullopt;
    return core::parse_decimal_as<std::uint32_t>(found->second);
  };

  // Required, in this order; the first missing one refuses the request.
  auto width = number("x-nv-video[0].clientViewportWd");
  if (!width) return std::nullopt;
  auto height = number("x-nv-video[0].clientViewportHt");
  if (!height) return std::nullopt;
  auto fps = number("x-nv-video[0].maxFPS");
  if (!fps) return std::nullopt;
  auto packet_size = number("x-nv-video[0].packetSize");
  if (!packet_size) return std::nullopt;
  auto max_bitrate = number("x-nv-vqos[0].bw.maximumBitrateKbps");
  if (!max_bitrate) return std::nullopt;
  auto slices = number("x-nv-video[0].videoEncoderSlicesPerFrame");
  if (!slices) return std::nullopt;
  auto max_refs = number("x-nv-video[0].maxNumReferenceFrames");
  if (!max_refs) return std::nullopt;
  auto channels = number("x-nv-audio.surround.numChannels");
  if (!channels) return std::nullopt;
  // Must be present and numeric, but its value is not kept.
  if (!number("x-nv-audio.surround.channelMask")) return std::nullopt;
  auto quality = number("x-nv-audio.surround.AudioQuality");
  if (!quality) return std::nullopt;

  stream_contract::StreamParameters request;
  request.client_extensions = std::move(extensions);
  request.width = *width;
  // Rounds down to an even height: 1081 becomes 1080, and 1 becomes 0, which stream_size_fits
  // refuses.
  request.height = *height & ~1u;
  request.fps = *fps == 0 ? 1 : *fps;
  request.packet_size = *packet_size < 65 ? 64 : *packet_size;
  request.bitrate_kbps = *max_bitrate;
  // A configured bitrate other than zero takes precedence over the required maximum.
  if (auto configured = number("x-ml-video.configuredBitrateKbps"); configured && *configured != 0) {
    request.bitrate_kbps = *configured;
  }
  request.slices_per_frame = *slices == 0 ? 1 : *slices;
  request.max_ref_frames = *max_refs;
  request.audio_channels = *channels;
  auto format = number("x-nv-vqos[0].bitStreamFormat");
  // Only 1 and 2 are cast to the enum; any other number, or none, means H.264.
  request.codec = format && (*format == 1 || *format == 2) ? static_cast<stream_contract::VideoCodec>(*format)
                                                           : stream_contract::VideoCodec::H264;
  request.min_fec_packets = number("x-nv-vqos[0].fec.minRequiredFecPackets").value_or(2);
  auto dynamic_range = number("x-nv-video[0].dynamicRangeMode");
  request.hdr_requested = dynamic_range && *dynamic_range != 0;
  request.encryption_enabled = number("x-ss-general.encryptionEnabled").value_or(0);
  request.client_features = number("x-nv-general.featureFlags").value_or(0);
  request.audio_packet_ms = number("x-nv-aqos.packetDuration").value_or(5);
  request.csc_mode = number("x-nv-video[0].encoderCscMode").value_or(0);
  auto telemetry = number("x-ls-telemetry");
  request.telemetry = telemetry && *telemetry != 0;
  request.frame_times = number("x-ls-frame-times").value_or(0);
  if (request.audio_channels >= 3) {
    request.audio_high_quality = *quality != 0;
  } else {
    request.audio_high_quality = host_header && (host_header->size() < 7 || !host_header->starts_with("0.0.0.0"));
  }
  return request;
}

bool stream_size_fits(const stream_contract::StreamParameters& request) {
  if (request.width == 0 || request.height == 0) return false;
  if (request.width > stream_max_side || request.height > stream_max_side) return false;
  // The side limit alone is not enough: 8192 × 8192 passes it but has 67,108,864 samples, and is
  // refused here.
  if (std::uint64_t{request.width} * request.height > stream_max_samples) return false;
  // A codec without an encoder here is the pipeline's to report, under the bound above.
  auto caps = stream_encode::query_encoder_caps(request.codec);
  if (caps.max_width == 0) return true;
  // Width and height are held to their own maximum without swapping for portrait pictures; the
  // minimum applies to the shorter side.
  return request.width <= caps.max_width && request.height <= caps.max_height &&
         std::min(request.width, request.height) >= caps.min_side;
}

bool stream_parameters_servable(const stream_contract::StreamParameters& request) {
  // The size check comes first, so a picture that does not fit is refused whatever its rate or
  // packet size. The parser has already raised a frame rate of 0 to 1, so only the upper bound is
  // tested.
  return stream_size_fits(request) && request.fps <= stream_max_fps && request.packet_size >= min_video_packet_size &&
         request.packet_size <= stream_max_packet_size;
}

}  // namespace larkspool::stream_host
