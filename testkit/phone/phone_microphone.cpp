// The phone's microphone frames.
#include "testkit/phone/phone_microphone.h"

#include <opus/opus.h>

#include <cmath>
#include <numbers>

#include "core/little_endian.h"
#include "testkit/phone/phone_wire.h"

namespace larkspool::testkit {

// Builds the microphone messages and the Opus packets they carry. The payload has ten bytes ahead
// of the packet: sequence at 0, flags at 6, packet size as 16 bits at 8, with bytes 4, 5 and 7
// left zero. One encoder and one running sample count serve all packets of a microphone, so they
// must be sent in the order they were made.
Bytes phone_mic_message(std::uint32_t sequence, std::uint8_t flags, ByteView packet) {
  Bytes payload(10 + packet.size(), 0);
  core::put_le32(payload.data(), sequence);
  payload[6] = flags;
  core::put_le16(payload.data() + 8, static_cast<std::uint16_t>(packet.size()));
  std::copy(packet.begin(), packet.end(), payload.begin() + 10);
  return phone_message(phone_mic_type, payload);
}

core::Result<std::unique_ptr<PhoneMicrophone>> PhoneMicrophone::start(double hz) {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  if (encoder == nullptr || error != OPUS_OK) return core::fail(core::Errc::unavailable, opus_strerror(error));
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<PhoneMicrophone>(new PhoneMicrophone(encoder, hz));
}

PhoneMicrophone::~PhoneMicrophone() { opus_encoder_destroy(encoder_); }

Bytes PhoneMicrophone::next_packet() {
  opus_int16 pcm[phone_mic_frame_samples];
  for (auto& s : pcm) {
    double t = static_cast<double>(sample_++) / 48000.0;
    s = static_cast<opus_int16>(16384.0 * std::sin(2 * std::numbers::pi * hz_ * t));
  }
  Bytes packet(1275);
  int n = opus_encode(encoder_, pcm, static_cast<int>(phone_mic_frame_samples), packet.data(),
                      static_cast<opus_int32>(packet.size()));
  // A negative count is a libopus error and comes out as an empty packet.
  packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return packet;
}

}  // namespace larkspool::testkit
