// The encoder's capabilities as the host start describes them.
#include "stream-host/start/encoder_probe.h"

#include "stream-encode/encode_error.h"
#include "stream-encode/encoder.h"

namespace larkspool::stream_host {

using stream_contract::VideoCodec;

// Asks the encoder for its capabilities codec by codec and takes a maximum width of 0 as the codec
// being unavailable. For ten bits that case gives an absent answer with a reason, distinct from a
// plain "no" by an encoder that does open HEVC.
TenBitProbe probe_ten_bit_encoder() {
  auto caps = stream_encode::query_encoder_caps(stream_contract::VideoCodec::Hevc);
  if (caps.max_width == 0)
    return TenBitProbe{std::nullopt, stream_encode::encode_error_words(stream_encode::EncodeError::unsupported_codec(
                                         stream_contract::VideoCodec::Hevc))};
  return TenBitProbe{caps.ten_bit, {}};
}

// Each codec adds its own bit: both give 0x101, and none gives 0.
std::uint32_t encoder_codec_modes() {
  std::uint32_t modes = 0;
  if (stream_encode::query_encoder_caps(stream_contract::VideoCodec::H264).max_width != 0) modes |= 0x1;
  if (stream_encode::query_encoder_caps(stream_contract::VideoCodec::Hevc).max_width != 0) modes |= 0x100;
  return modes;
}

}  // namespace larkspool::stream_host
