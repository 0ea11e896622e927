// The audio thread's frames from the framer to datagrams.
#include "stream-host/session/audio/audio_packer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace larkspool::stream_host {

namespace sa = stream_audio;

// Turns one interleaved 16-bit frame into the datagrams that carry it. `open` builds the encoder
// and passes it with the optional cipher to the constructor, which takes the parity state and the
// tone's step from the encoder's plan. `pack` then runs tone, encoder and datagram building in
// that order, so a tone is encoded like captured sound. Tone phase and parity state carry over
// between calls, so frames have to be packed in stream order.
void TestTone::apply(stream_contract::AudioShared& shared, std::span<std::int16_t> frame, std::uint32_t channels,
                     std::uint32_t units) {
  shared.tone_request.with([&](stream_contract::ToneRequest& tone) {
    if (tone.remaining == 0) {
      tone.channel_plus_one = 0;
      phase_ = 0;
      return;
    }
    if (tone.channel_plus_one < 1 || tone.channel_plus_one > channels) return;  // left pending
    double total = std::max<std::uint32_t>(tone.length, 1);
    double fade = std::max<std::uint32_t>(std::max<std::uint32_t>(tone.length, 1) / 10, 1);
    double done = total - tone.remaining;
    // Ramps up over the first tenth and down over the last: at length 200 the fade is 20, so 190
    // remaining gives 10 / 20 and an amplitude of 0.11.
    double amplitude = 0.22 * std::min({done / fade, tone.remaining / fade, 1.0});
    std::fill(frame.begin(), frame.end(), std::int16_t{0});
    std::size_t slot = tone.channel_plus_one - 1;
    for (std::size_t i = slot; i < frame.size(); i += channels) {
      frame[i] = static_cast<std::int16_t>(std::clamp(32767.0 * amplitude * std::sin(phase_), -32768.0, 32767.0));
      phase_ += 2 * std::numbers::pi * 660.0 / 48000.0;
      if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
    }
    tone.remaining = tone.remaining > units ? tone.remaining - units : 0;
  });
}

sa::AudioResult<AudioPacker> AudioPacker::open(const sa::AudioPlan& plan, std::optional<AudioCipher> cipher) {
  auto encoder = sa::OpusFrameEncoder::open(plan);
  if (!encoder) return std::unexpected(encoder.error());
  return AudioPacker(std::move(*encoder), std::move(cipher));
}

AudioPacker::AudioPacker(sa::OpusFrameEncoder encoder, std::optional<AudioCipher> cipher)
    : encoder_(std::move(encoder)),
      cipher_(std::move(cipher)),
      fec_(make_audio_fec(encoder_.plan().frame_ms)),
      tone_units_(std::max<std::uint32_t>(encoder_.plan().frame_ms / 5, 1)) {}

core::Expected<std::span<const Datagram>, FrameFailure> AudioPacker::pack(std::span<std::int16_t> frame,
                                                                          stream_contract::AudioShared& shared) {
  tone_.apply(shared, frame, encoder_.plan().channels, tone_units_);
  auto packet = encoder_.encode(frame);
  // Returns before the parity state is touched, though the tone has already been counted down.
  if (!packet) return std::unexpected(FrameFailure{packet.error(), {}});
  auto built = build_audio_datagrams(fec_, cipher_ ? &*cipher_ : nullptr, ByteView(packet->data(), packet->size()));
  if (!built)
    return std::unexpected(
        FrameFailure{sa::AudioError{sa::AudioError::Kind::System, 0}, std::move(built.error().detail)});
  // Kept in the member because the returned span points into it.
  datagrams_ = std::move(*built);
  return std::span<const Datagram>(datagrams_);
}

}  // namespace larkspool::stream_host
