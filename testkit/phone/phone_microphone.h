// The phone lending its microphone: a steady tone cut into 20 ms Opus packets (48 kHz, mono), each
// carried by a 0x52 message. Encoded here with libopus itself, never by the bridge's code.
#pragma once

#include <cstdint>
#include <memory>

#include "core/bytes.h"
#include "core/result.h"

struct OpusEncoder;

namespace larkspool::testkit {

constexpr std::uint8_t phone_mic_type = 0x52;
constexpr std::uint32_t phone_mic_frame_samples = 960;

namespace phone_mic_flag {
constexpr std::uint8_t first = 0x01;
constexpr std::uint8_t last = 0x02;
}  // namespace phone_mic_flag

// The message: the link header, the sequence number at 33, flags at 39, the packet's length at 41,
// then the packet.
Bytes phone_mic_message(std::uint32_t sequence, std::uint8_t flags, ByteView packet);

class PhoneMicrophone {
 public:
  // A sine of `hz` at half scale.
  static core::Result<std::unique_ptr<PhoneMicrophone>> start(double hz);
  ~PhoneMicrophone();
  PhoneMicrophone(const PhoneMicrophone&) = delete;
  PhoneMicrophone& operator=(const PhoneMicrophone&) = delete;

  // The next 20 ms of the tone as one Opus packet.
  Bytes next_packet();

 private:
  PhoneMicrophone(OpusEncoder* encoder, double hz) : encoder_(encoder), hz_(hz) {}
  OpusEncoder* encoder_;
  double hz_;
  std::uint64_t sample_ = 0;
};

}  // namespace larkspool::testkit
