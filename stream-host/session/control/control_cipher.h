// AES-128-GCM for control messages: the host seals what it sends and opens what it receives,
// behind a 64-entry replay window.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace larkspool::stream_host {

using ControlKey = std::array<std::uint8_t, 16>;

constexpr std::uint16_t encrypted_frame_type = 0x0001;
constexpr std::size_t encrypted_frame_overhead = 24;  // type, length, sequence, tag

// Bit i of the bitmap set: sequence highest - i was accepted.
struct ReplayWindow {
  std::uint64_t bitmap = 0;
  std::uint32_t highest = 0;
  bool started = false;

  // True (and the sequence recorded) when it was not seen and is not too old.
  bool accept(std::uint32_t sequence);
};

// The AES-GCM key schedule for one session key; sealing and opening share it.
class GcmKey {
 public:
  static core::Result<GcmKey> create(const ControlKey& key);
  GcmKey(GcmKey&&) noexcept;
  GcmKey& operator=(GcmKey&&) noexcept;
  ~GcmKey();

  using Nonce = std::array<std::uint8_t, 12>;
  // Ciphertext of the same length, and the 16-byte tag; no associated data. A failure leaves
  // nothing fit to send.
  core::Result<void> seal(const Nonce& nonce, std::span<const std::uint8_t> plain, std::span<std::uint8_t> out,
                          std::span<std::uint8_t, 16> tag) const;
  // False when the tag does not match; `out` then holds nothing usable.
  bool open(const Nonce& nonce, std::span<const std::uint8_t> cipher, std::span<const std::uint8_t, 16> tag,
            std::span<std::uint8_t> out) const;

 private:
  struct Contexts;
  explicit GcmKey(std::unique_ptr<Contexts> contexts);
  std::unique_ptr<Contexts> contexts_;
};

// The crypto state of a session's control channel. Without a cipher every packet is plain.
struct ControlCrypto {
  std::optional<GcmKey> cipher;
  ReplayWindow window;
  std::uint32_t send_counter = 0;  // sequence of the next sealed message
  bool encryption_required = false;
  bool seal_failure_logged = false;  // once per session
};

// A stream start builds the cipher afresh and empties the receive window. The host's send
// counter is kept across starts: the key is the same for the whole session, so restarting it
// would seal two messages under one nonce.
core::Result<void> install_control_cipher(ControlCrypto& crypto, const ControlKey& key, bool encryption_required);

// The nonce of each direction: the sequence (little-endian), six zero bytes, then 'H' 'C' for the
// host's messages or 'C' 'C' for the client's.
GcmKey::Nonce control_nonce(std::uint32_t sequence, bool from_host);

// The encrypted frame of one plaintext message; the send counter moves on by one (32-bit wrap),
// also when the seal fails, so no nonce is ever used twice. The caller only seals with a cipher
// installed.
core::Result<std::vector<std::uint8_t>> control_seal(ControlCrypto& crypto, std::span<const std::uint8_t> message);

// The message to send: sealed when a cipher is installed, else the plaintext itself. A failed seal
// is an error: the message is not sent.
core::Result<std::vector<std::uint8_t>> control_outgoing(ControlCrypto& crypto, std::span<const std::uint8_t> message);

// The log line of a failed seal, the first time in the session only.
std::optional<std::string> seal_failure_line(ControlCrypto& crypto, const core::Error& error);

// The plaintext control message of one received packet, or none when it is rejected (plaintext
// while encryption is required, malformed, unauthenticated or replayed).
std::optional<std::vector<std::uint8_t>> control_open(ControlCrypto& crypto, std::span<const std::uint8_t> packet);

}  // namespace larkspool::stream_host
