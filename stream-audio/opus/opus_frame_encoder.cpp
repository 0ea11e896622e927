// libopus behind the stream's frame encoder.
#include "stream-audio/opus/opus_frame_encoder.h"

#include <algorithm>

#include <opus/opus.h>
#include <opus/opus_multistream.h>

namespace larkspool::stream_audio {

using Kind = AudioError::Kind;

struct OpusFrameEncoder::Codec {
  OpusEncoder* single = nullptr;
  OpusMSEncoder* multi = nullptr;

  ~Codec() {
    if (single != nullptr) opus_encoder_destroy(single);
    if (multi != nullptr) opus_multistream_encoder_destroy(multi);
  }
  template <class... A>
  int ctl(int request, A... args) {
    return single != nullptr ? opus_encoder_ctl(single, request, args...)
                             : opus_multistream_encoder_ctl(multi, request, args...);
  }
  // The packet's length, or the library's (negative) code.
  int encode(const std::int16_t* pcm, int per_channel, std::uint8_t* out, std::size_t limit) {
    return single != nullptr ? opus_encode(single, pcm, per_channel, out, static_cast<opus_int32>(limit))
                             : opus_multistream_encode(multi, pcm, per_channel, out, static_cast<opus_int32>(limit));
  }
};

std::uint32_t encoder_bitrate(const AudioPlan& plan) {
  // A constant rate that asks more of a frame than a packet holds would have the encoder cut the
  // last streams short (7.1 at the high rate in 20 ms frames asks 5,120 bytes, and the last channel
  // went silent): such a rate is lowered to what fits, leaving each stream's framing its two bytes.
  const std::uint64_t fits = (opus_packet_limit - 2 * std::size_t(plan.streams)) * 8 * 1000 / plan.frame_ms;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(plan.bitrate, fits));
}

AudioResult<OpusFrameEncoder> OpusFrameEncoder::open(const AudioPlan& plan) {
  auto codec = std::make_unique<Codec>();
  int error = OPUS_OK;
  if (plan.channels <= 2) {
    codec->single = opus_encoder_create(48000, static_cast<int>(plan.channels), OPUS_APPLICATION_RESTRICTED_LOWDELAY,
                                        &error);
  } else {
    unsigned char mapping[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    codec->multi = opus_multistream_encoder_create(48000, static_cast<int>(plan.channels), plan.streams, plan.coupled,
                                                   mapping, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  }
  if (error != OPUS_OK) return platform::audio_fail(Kind::Encoder, error);
  // In this order, the bitrate first; the first refusal ends the set-up.
  const int codes[] = {codec->ctl(OPUS_SET_BITRATE(static_cast<opus_int32>(encoder_bitrate(plan)))),
                       codec->ctl(OPUS_SET_VBR(0)),
                       codec->ctl(OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND)),
                       codec->ctl(OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)),
                       codec->ctl(OPUS_SET_COMPLEXITY(10)),
                       codec->ctl(OPUS_SET_INBAND_FEC(0)),
                       codec->ctl(OPUS_SET_PACKET_LOSS_PERC(0))};
  for (int code : codes)
    if (code != OPUS_OK) return platform::audio_fail(Kind::Encoder, code);
  return OpusFrameEncoder(plan, std::move(codec));
}

OpusFrameEncoder::OpusFrameEncoder(const AudioPlan& plan, std::unique_ptr<Codec> codec)
    : plan_(plan), codec_(std::move(codec)), packet_(opus_packet_limit) {}

OpusFrameEncoder::OpusFrameEncoder(OpusFrameEncoder&&) noexcept = default;
OpusFrameEncoder& OpusFrameEncoder::operator=(OpusFrameEncoder&&) noexcept = default;
OpusFrameEncoder::~OpusFrameEncoder() = default;

AudioResult<std::span<const std::uint8_t>> OpusFrameEncoder::encode(std::span<const std::int16_t> frame) {
  // A frame of another length would have the library read past it or encode a different duration.
  if (frame.size() != plan_.frame_samples) return platform::audio_fail(Kind::Encoder, OPUS_BAD_ARG);
  const int n = codec_->encode(frame.data(), static_cast<int>(48 * plan_.frame_ms), packet_.data(), packet_.size());
  if (n < 0) return platform::audio_fail(Kind::Encoder, n);
  return std::span<const std::uint8_t>(packet_.data(), static_cast<std::size_t>(n));
}

}  // namespace larkspool::stream_audio
