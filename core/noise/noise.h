// The Noise protocol framework on OpenSSL: 25519, ChaChaPoly, BLAKE2s; the XX and XXpsk3 patterns.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace larkspool::core {

using Key32 = std::array<std::uint8_t, 32>;

constexpr std::size_t noise_tag_size = 16;
constexpr std::size_t noise_max_message = 65535;

// X25519 of the private key with the base point.
core::Result<Key32> x25519_public_key(const Key32& private_key);
// X25519 shared secret; fails on a low-order peer key (all-zero result).
core::Result<Key32> x25519(const Key32& private_key, const Key32& peer_public);

// HKDF with SHA-256 (RFC 5869), both halves.
Key32 hkdf_sha256_extract(ByteView salt, ByteView ikm);
core::Result<Bytes> hkdf_sha256_expand(const Key32& prk, ByteView info, std::size_t length);

// Overwrites a secret in a way the optimiser keeps.
void wipe(std::span<std::uint8_t> secret);

// The system's cryptographic random source.
core::Result<void> fill_random(std::span<std::uint8_t> out);

// Fills its span with random bytes, or says why it could not.
using RandomSource = std::function<core::Result<void>(std::span<std::uint8_t>)>;

// One direction of ChaChaPoly with its 64-bit nonce. Without a key it passes data through, as
// the Noise framework's CipherState does; the transport checks has_key() itself.
class CipherState {
 public:
  CipherState();
  explicit CipherState(const Key32& key);
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  ~CipherState();

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }
  void set_nonce(std::uint64_t nonce) { nonce_ = nonce; }

  // Appends the ciphertext (plaintext + 16-byte tag) to out; the nonce grows by one.
  // Fails when the nonce is exhausted (2^64 - 1 is reserved).
  core::Result<void> encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out);
  // Appends the plaintext to out; the nonce grows only when the tag checks out.
  core::Result<void> decrypt_with_ad(ByteView ad, ByteView ciphertext, Bytes& out);

  // The same into storage the caller holds, for a transport that seals message after message:
  // out is exactly plaintext + tag, or exactly the ciphertext less its tag. Needs a key.
  core::Result<void> encrypt_into(ByteView ad, ByteView plaintext, std::span<std::uint8_t> out);
  core::Result<void> decrypt_into(ByteView ad, ByteView ciphertext, std::span<std::uint8_t> out);

 private:
  struct Ctx;
  core::Result<void> seal(ByteView ad, ByteView plaintext, std::uint8_t* out);
  core::Result<void> open(ByteView ad, ByteView ciphertext, std::uint8_t* out);
  Key32 key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
  std::unique_ptr<Ctx> ctx_;
};

// The two directions after the handshake, already assigned by role.
struct NoiseTransport {
  CipherState send;
  CipherState receive;
  Key32 handshake_hash{};
};

enum class NoisePattern { XX, XXpsk3 };

// "Noise_XX_25519_ChaChaPoly_BLAKE2s" or "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s"; nothing else.
core::Result<NoisePattern> parse_noise_protocol(std::string_view name);
std::string_view noise_protocol_name(NoisePattern pattern);

struct NoiseConfig {
  NoisePattern pattern = NoisePattern::XX;
  bool initiator = true;
  Bytes prologue;
  Key32 static_private{};
  std::optional<Key32> psk;  // required by XXpsk3, refused by XX
  // What the "e" token draws the ephemeral key from; none refuses the handshake.
  RandomSource random = fill_random;
};

// One side of a Noise handshake. Any failure leaves it unusable: every later call fails.
class HandshakeState {
 public:
  static core::Result<HandshakeState> create(const NoiseConfig& config);

  HandshakeState(HandshakeState&&) noexcept;
  HandshakeState& operator=(HandshakeState&&) noexcept;
  ~HandshakeState();

  // The next message of this side with the payload encrypted in it (once a key is mixed in).
  core::Result<Bytes> write_message(ByteView payload);
  // Processes the peer's next message; returns its payload.
  core::Result<Bytes> read_message(ByteView message);

  bool is_finished() const;
  std::optional<Key32> remote_static() const;
  // The running transcript hash; after the last message it is the handshake hash.
  const Key32& handshake_hash() const;
  // Only once finished: the sending and receiving cipher states of this side.
  core::Result<NoiseTransport> split();

 private:
  struct State;
  explicit HandshakeState(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace larkspool::core
