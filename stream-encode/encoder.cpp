// Opening checks and the in-stream changes, the same for both libraries.
#include "stream-encode/encoder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace larkspool::stream_encode {

// Opens an x264 or x265 encoder once the request fits the library's caps, and changes its bitrate,
// frame rate or tuning while the stream runs. Changes that need no new preset or multi-pass mode
// are tried in place first; on InvalidConfig a new encoder is opened, and it replaces the old one
// only when opening succeeds. Encoder::encode wraps code() and codes a frame that exceeds the byte
// bound again at higher quantisers.
EncoderCaps query_encoder_caps(stream_contract::VideoCodec codec) {
  switch (codec) {
    case stream_contract::VideoCodec::H264: return detail::x264_caps();
    case stream_contract::VideoCodec::Hevc: return detail::x265_caps();
    default: return EncoderCaps{};
  }
}

EncodeResult<std::unique_ptr<Encoder>> open_encoder(const EncoderParams& params) {
  EncoderCaps caps = query_encoder_caps(params.codec);
  // Must come before the size check, which would report a codec with no caps as InvalidConfig.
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

// H.264's and HEVC's top quantiser at 8 bits (the libraries take no more).
constexpr std::uint32_t top_qp = 51;

}  // namespace

// Chooses the next quantiser from the overshoot, counting six steps per doubling of size. With
// 10,000 bytes planned and 40,000 coded, log2(4) * 6 gives 12 steps, so a key frame at 30 goes to
// 42. Any other frame gets six more, 48, because encode() forces the retry to be an IDR, which
// usually costs more bytes.
std::uint32_t recoding_qp(std::uint32_t qp, std::size_t bytes, std::uint32_t max_frame_bytes, bool was_key) {
  double planned = double(frame_budget_bits(max_frame_bytes)) / 8;
  // Both lower limits of 1 matter: one prevents a division by zero, the other keeps the logarithm
  // from going negative before the unsigned cast.
  double steps = std::ceil(6 * std::log2(std::max(double(bytes) / std::max(planned, 1.0), 1.0)));
  std::uint32_t step = std::max<std::uint32_t>(std::uint32_t(steps), 2) + (was_key ? 0 : 6);
  return std::min(qp + step, top_qp);
}

// A bound of 0 turns recoding off. Otherwise the picture is coded again until it fits, coding
// fails or the quantiser reaches 51, so the returned frame can still exceed the bound.
EncodeResult<EncodedFrame> Encoder::encode(const stream_contract::PictureView& picture, const PictureControl& control) {
  auto frame = code(picture, control, std::nullopt);
  const std::uint32_t bound = params_.max_frame_bytes;
  if (!frame || bound == 0 || frame->data.size() <= bound) return frame;
  const std::size_t first = frame->data.size();
  // Only the timestamp is carried over from the caller's control. The IDR keeps the retry from
  // referring to the discarded coding, which never leaves this function.
  PictureControl again;
  again.force_idr = true;
  again.timestamp = control.timestamp;
  // x265 reports its rate control's quantiser, which goes past the top it codes at.
  std::uint32_t qp = frame->avg_qp;
  bool recoded = false;
  // Ends because recoding_qp adds at least 2 each pass or stops at 51.
  while (frame && frame->data.size() > bound && qp < top_qp) {
    qp = recoding_qp(qp, frame->data.size(), bound, frame->key_frame());
    frame = code(picture, again, qp);
    recoded = true;
  }
  if (frame && recoded) frame->first_coding_bytes = first;
  return frame;
}

namespace {

RateChange change_rate(std::unique_ptr<Encoder>& encoder, const EncoderParams& next) {
  auto in_place = encoder->reconfigure(next);
  if (in_place) return {true, false, {}};
  // Only a value the running encoder cannot take is worth a new one and its key frame.
  if (in_place.error().kind != EncodeError::Kind::InvalidConfig) return {};
  // Read before the swap below, which destroys the encoder holding the message.
  std::string why = encoder->last_error();
  auto opened = open_encoder(next);
  if (!opened) return {};
  encoder = std::move(*opened);
  return {true, true, std::move(why)};
}

}  // namespace

RateChange set_encoder_bitrate(std::unique_ptr<Encoder>& encoder, std::uint32_t kbps, std::uint32_t max_frame_bytes) {
  // Widened first because kbps * 1000 passes 32 bits from 4,294,968 kbps on; such rates stay at
  // 0xFFFFFFFF.
  std::uint32_t bps = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(kbps) * 1000, 0xFFFFFFFF));
  const EncoderParams& now = encoder->params();
  if (bps == now.bitrate_bps && max_frame_bytes == now.max_frame_bytes) return {true, false, {}};
  EncoderParams next = now;
  next.bitrate_bps = bps;
  next.max_frame_bytes = max_frame_bytes;
  return change_rate(encoder, next);
}

RateChange set_encoder_frame_rate(std::unique_ptr<Encoder>& encoder, std::uint32_t fps) {
  std::uint32_t rate = std::max<std::uint32_t>(fps, 1);
  // The denominator counts too: 60000/1001 is not taken for a whole rate.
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
  // These two fields skip reconfigure and go straight to a new encoder.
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
    // The failed opening replaced nothing, so `now` still describes the running encoder. Restoring
    // its preset and multi-pass mode leaves only values that can be tried in place.
    kept.preset = now.preset;
    kept.multi_pass = now.multi_pass;
    if (auto in_place = encoder->reconfigure(kept); !in_place)
      log(fmt::format("no se pudo ajustar el codificador en caliente: {}", encode_error_words(in_place.error())));
    return outcome;
  }
  encoder = std::move(*opened);
  outcome.rebuilt = true;
  log(fmt::format("codificador rehecho para el cambio: {}", encoder->library_setup()));
  return outcome;
}

}  // namespace larkspool::stream_encode
