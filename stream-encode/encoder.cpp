// Opening checks and the in-stream changes, the same for both libraries.
#include "stream-encode/encoder.h"

#include <fmt/format.h>

namespace larkspool::stream_encode {

EncoderCaps query_encoder_caps(stream_contract::VideoCodec codec) {
  switch (codec) {
    case stream_contract::VideoCodec::H264: return detail::x264_caps();
    case stream_contract::VideoCodec::Hevc: return detail::x265_caps();
    default: return EncoderCaps{};
  }
}

EncodeResult<std::unique_ptr<Encoder>> open_encoder(const EncoderParams& params) {
  EncoderCaps caps = query_encoder_caps(params.codec);
  if (caps.max_width == 0) return std::unexpected(EncodeError::unsupported_codec(params.codec));
  if (params.width > caps.max_width || params.height > caps.max_height || params.width == 0 || params.height == 0)
    return std::unexpected(EncodeError::of(EncodeError::Kind::InvalidConfig));
  if (params.ten_bit) {
    if (!caps.ten_bit && params.codec == stream_contract::VideoCodec::Hevc)
      return std::unexpected(EncodeError::of(EncodeError::Kind::InvalidConfig));
    if (params.codec != stream_contract::VideoCodec::Hevc)
      return std::unexpected(EncodeError::unsupported_codec(params.codec));
  }
  if (params.codec == stream_contract::VideoCodec::H264) return detail::open_x264(params, caps);
  return detail::open_x265(params, caps);
}

namespace {

RateChange change_rate(std::unique_ptr<Encoder>& encoder, const EncoderParams& next) {
  auto in_place = encoder->reconfigure(next);
  if (in_place) return {true, false, {}};
  // Only a value the running encoder cannot take is worth a new one and its key frame.
  if (in_place.error().kind != EncodeError::Kind::InvalidConfig) return {};
  std::string why = encoder->last_error();
  auto opened = open_encoder(next);
  if (!opened) return {};
  encoder = std::move(*opened);
  return {true, true, std::move(why)};
}

}  // namespace

RateChange set_encoder_bitrate(std::unique_ptr<Encoder>& encoder, std::uint32_t kbps) {
  std::uint32_t bps = kbps * 1000;
  if (bps == encoder->params().bitrate_bps) return {true, false, {}};
  EncoderParams next = encoder->params();
  next.bitrate_bps = bps;
  return change_rate(encoder, next);
}

RateChange set_encoder_frame_rate(std::unique_ptr<Encoder>& encoder, std::uint32_t fps) {
  std::uint32_t rate = std::max<std::uint32_t>(fps, 1);
  if (rate == encoder->params().fps_num && encoder->params().fps_den == 1) return {true, false, {}};
  EncoderParams next = encoder->params();
  next.fps_num = rate;
  next.fps_den = 1;
  return change_rate(encoder, next);
}

TuningOutcome apply_encoder_tuning(std::unique_ptr<Encoder>& encoder, const stream_contract::EncoderTuning& tuning,
                                   const std::function<void(std::string)>& log) {
  TuningOutcome outcome;
  EncoderParams next = encoder->params();
  if (auto line = apply_custom_tuning(next, tuning, encoder->caps().multi_pass)) log(std::move(*line));
  const EncoderParams& now = encoder->params();
  bool rebuild = next.preset != now.preset || next.multi_pass != now.multi_pass;
  if (!rebuild) {
    auto in_place = encoder->reconfigure(next);
    if (in_place) return outcome;
    if (in_place.error().kind != EncodeError::Kind::InvalidConfig) {
      log(fmt::format("no se pudo ajustar el codificador en caliente: {}", encode_error_words(in_place.error())));
      return outcome;
    }
    rebuild = true;  // a value this library only takes at opening
  }
  auto opened = open_encoder(next);
  if (!opened) {
    log(fmt::format("el codificador no admite ese cambio, se queda como estaba: {}",
                    encode_error_words(opened.error())));
    // The rest still goes in place on the running encoder.
    EncoderParams kept = next;
    kept.preset = now.preset;
    kept.multi_pass = now.multi_pass;
    if (auto in_place = encoder->reconfigure(kept); !in_place)
      log(fmt::format("no se pudo ajustar el codificador en caliente: {}", encode_error_words(in_place.error())));
    return outcome;
  }
  encoder = std::move(*opened);
  outcome.rebuilt = true;
  log(fmt::format("codificador rehecho para el cambio: preset P{} · pasadas {}", next.preset, next.multi_pass + 1));
  return outcome;
}

}  // namespace larkspool::stream_encode
