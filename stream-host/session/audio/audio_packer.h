// The audio thread's packets: a frame with the page's test tone put in, its Opus packet, and the
// packet's datagrams with their parity, sealed when the client asked for it. The audio thread
// owns one; the audio bench runs the same one on frames in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "stream-audio/audio_plan.h"
#include "stream-audio/opus/opus_frame_encoder.h"
#include "stream-contract/stream_shared.h"
#include "stream-host/media/audio_cipher.h"
#include "stream-host/media/audio_tx.h"

namespace larkspool::stream_host {

// The 660 Hz tone that replaces a frame's sound on one channel, with its phase kept across frames.
class TestTone {
 public:
  // Applies the pending request of `shared` to the frame (interleaved, `channels` wide); `units`
  // is what one frame takes off the request's count (its length is in 5 ms units).
  void apply(stream_contract::AudioShared& shared, std::span<std::int16_t> frame, std::uint32_t channels,
             std::uint32_t units);

 private:
  double phase_ = 0;
};

// Why a frame has no datagrams: the codec refused it (Encoder with the library's code), or the
// sealing failed (System, and the cipher's reason for the log).
struct FrameFailure {
  stream_audio::AudioError error;
  std::string sealing;  // empty unless the sealing failed
};

class AudioPacker {
 public:
  // The encoder as the plan says (its first refusal is Encoder with the library's code); with a
  // cipher every payload is sealed.
  static stream_audio::AudioResult<AudioPacker> open(const stream_audio::AudioPlan& plan,
                                                     std::optional<AudioCipher> cipher);

  // The frame (the plan's F samples) with the test tone of `shared` applied in place, encoded and
  // wrapped: its datagrams in send order, valid until the next call. The numbering advances
  // whether or not they are sent.
  core::Expected<std::span<const Datagram>, FrameFailure> pack(std::span<std::int16_t> frame,
                                                               stream_contract::AudioShared& shared);

  bool sealed() const { return cipher_.has_value(); }
  std::uint64_t blocks_without_parity() const { return fec_.blocks_without_parity; }

 private:
  AudioPacker(stream_audio::OpusFrameEncoder encoder, std::optional<AudioCipher> cipher);

  stream_audio::OpusFrameEncoder encoder_;
  std::optional<AudioCipher> cipher_;
  AudioFec fec_;
  TestTone tone_;
  std::uint32_t tone_units_ = 1;
  std::vector<Datagram> datagrams_;
};

}  // namespace larkspool::stream_host
