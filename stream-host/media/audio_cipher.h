// AES-128-CBC of audio payloads, for clients that ask for encrypted audio: each Opus packet is
// sealed under the launch's key, with an IV made from the key id and the packet's RTP sequence,
// so a client can open any packet on its own, a lost one rebuilt from parity included.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "core/result.h"

namespace larkspool::stream_host {

// The launch's `rikey` and `rikeyid`.
struct AudioKey {
  std::array<std::uint8_t, 16> key{};
  std::uint32_t key_id = 0;

  bool operator==(const AudioKey&) const = default;
};

// The IV of one packet: the big-endian (key id + sequence) mod 2^32, then twelve zero bytes.
std::array<std::uint8_t, 16> audio_iv(std::uint32_t key_id, std::uint16_t sequence);

// The sealed length of a payload: PKCS#7 always adds 1 to 16 bytes.
constexpr std::size_t sealed_audio_size(std::size_t plain) { return (plain / 16 + 1) * 16; }

class AudioCipher {
 public:
  static core::Result<AudioCipher> create(const AudioKey& key);
  AudioCipher(AudioCipher&&) noexcept;
  AudioCipher& operator=(AudioCipher&&) noexcept;
  ~AudioCipher();

  // The payload of the packet numbered `sequence`, padded and encrypted. The audio thread's only.
  core::Result<Bytes> seal(std::uint16_t sequence, ByteView plain);

 private:
  struct Context;
  explicit AudioCipher(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

}  // namespace larkspool::stream_host
