// AES-128-GCM on OpenSSL for the control channel.
#include "stream-host/session/control/control_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <utility>

#include "core/little_endian.h"

namespace larkspool::stream_host {

// Encrypts outgoing control messages and decrypts incoming ones with AES-128-GCM, refusing
// sequences it has already accepted. Outgoing messages run from control_outgoing to control_seal,
// which takes a sequence from the send counter, derives the nonce and has GcmKey write ciphertext
// and tag into the frame. Incoming packets go through control_open, which authenticates first and
// then consults the replay window. Both paths share one ControlCrypto, and messages pass through
// as plaintext until install_control_cipher has succeeded.
bool ReplayWindow::accept(std::uint32_t sequence) {
  if (!started) {
    started = true;
    highest = sequence;
    bitmap = 1;
    return true;
  }
  if (sequence > highest) {
    std::uint32_t distance = sequence - highest;
    // Older marks move up by the distance and bit 0 marks the new highest: with highest 10 and
    // bitmap 0b1, sequence 13 gives 0b1001, so 13 and 10 are seen. A jump of 64 or more bypasses
    // the shift, which would be undefined for a 64-bit value.
    bitmap = distance < 64 ? (bitmap << distance) | 1 : 1;
    highest = sequence;
    return true;
  }
  std::uint32_t distance = highest - sequence;
  // With highest 100, sequence 37 (distance 63) can still be checked; 36 has no bit left, so it is
  // refused.
  if (distance >= 64) return false;
  std::uint64_t bit = std::uint64_t{1} << distance;
  if (bitmap & bit) return false;
  bitmap |= bit;
  return true;
}

struct GcmKey::Contexts {
  // One context per direction, each keyed once; a nonce is set per message.
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
  ~Contexts() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
};

GcmKey::GcmKey(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
// Defaulted here because unique_ptr needs the complete Contexts type to destroy it.
GcmKey::GcmKey(GcmKey&&) noexcept = default;
GcmKey& GcmKey::operator=(GcmKey&&) noexcept = default;
GcmKey::~GcmKey() = default;

core::Result<GcmKey> GcmKey::create(const ControlKey& key) {
  auto contexts = std::make_unique<Contexts>();
  contexts->encrypt = EVP_CIPHER_CTX_new();
  contexts->decrypt = EVP_CIPHER_CTX_new();
  if (contexts->encrypt == nullptr || contexts->decrypt == nullptr)
    return core::fail(core::Errc::crypto, "no cipher context");
  // Cipher and key are set with no IV. Later calls pass just the nonce, which keeps the key
  // schedule; its 12 bytes match OpenSSL's default GCM IV length.
  if (EVP_EncryptInit_ex(contexts->encrypt, EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(contexts->decrypt, EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1) {
    return core::fail(core::Errc::crypto, "AES-128-GCM key setup failed");
  }
  return GcmKey(std::move(contexts));
}

core::Result<void> GcmKey::seal(const Nonce& nonce, std::span<const std::uint8_t> plain, std::span<std::uint8_t> out,
                                std::span<std::uint8_t, 16> tag) const {
  // A moved-from GcmKey has a null contexts_.
  if (!contexts_ || contexts_->encrypt == nullptr) return core::fail(core::Errc::crypto, "AES-128-GCM seal: no key");
  if (out.size() < plain.size() || plain.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return core::fail(core::Errc::crypto, "AES-128-GCM seal: message and buffer do not fit");
  }
  auto* ctx = contexts_->encrypt;
  int length = 0;
  int tail = 0;
  // The order is fixed: nonce, data, final step, then the tag, which exists once the final step
  // has run. An empty message skips the update and still gets a tag.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!plain.empty() &&
       EVP_EncryptUpdate(ctx, out.data(), &length, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, out.data() + length, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
    return core::fail(core::Errc::crypto, "AES-128-GCM seal failed");
  }
  return {};
}

bool GcmKey::open(const Nonce& nonce, std::span<const std::uint8_t> cipher, std::span<const std::uint8_t, 16> tag,
                  std::span<std::uint8_t> out) const {
  auto* ctx = contexts_->decrypt;
  int length = 0;
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx, out.data(), &length, cipher.data(), static_cast<int>(cipher.size())) != 1) {
    return false;
  }
  // OpenSSL compares the tag in constant time inside the final step.
  std::array<std::uint8_t, 16> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, expected.data());
  // The update already wrote the plaintext to out; the final step adds no bytes, just the verdict
  // on the tag.
  return EVP_DecryptFinal_ex(ctx, out.data() + length, &length) == 1;
}

core::Result<void> install_control_cipher(ControlCrypto& crypto, const ControlKey& key, bool encryption_required) {
  auto cipher = GcmKey::create(key);
  // Returning before crypto is touched leaves the former cipher and window in place.
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  crypto.cipher = std::move(*cipher);
  crypto.window = ReplayWindow{};
  crypto.encryption_required = encryption_required;
  return {};
}

GcmKey::Nonce control_nonce(std::uint32_t sequence, bool from_host) {
  GcmKey::Nonce nonce{};
  // Sequence 258 from the host gives 02 01 00 00, six zero bytes, 'H' 'C'. The direction byte
  // keeps the nonces of both sides apart under their shared key.
  core::put_le32(nonce.data(), sequence);
  nonce[10] = from_host ? 'H' : 'C';
  nonce[11] = 'C';
  return nonce;
}

core::Result<std::vector<std::uint8_t>> control_seal(ControlCrypto& crypto, std::span<const std::uint8_t> message) {
  std::uint32_t sequence = crypto.send_counter++;
  if (!crypto.cipher) return core::fail(core::Errc::crypto, "AES-128-GCM seal: no cipher installed");
  std::vector<std::uint8_t> frame(encrypted_frame_overhead + message.size());
  // The length counts what follows it: sequence (4), tag (16) and ciphertext. A 10-byte message
  // gives 30 in a 34-byte frame.
  auto length = static_cast<std::uint16_t>(message.size() + 20);
  core::put_le16(&frame[0], encrypted_frame_type);
  core::put_le16(&frame[2], length);
  core::put_le32(&frame[4], sequence);
  auto sealed = crypto.cipher->seal(control_nonce(sequence, true), message,
                                    std::span<std::uint8_t>(frame).subspan(encrypted_frame_overhead),
                                    std::span<std::uint8_t, 16>(frame.data() + 8, 16));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return frame;
}

core::Result<std::vector<std::uint8_t>> control_outgoing(ControlCrypto& crypto, std::span<const std::uint8_t> message) {
  if (crypto.cipher) return control_seal(crypto, message);
  return std::vector<std::uint8_t>(message.begin(), message.end());
}

std::optional<std::string> seal_failure_line(ControlCrypto& crypto, const core::Error& error) {
  if (std::exchange(crypto.seal_failure_logged, true)) return std::nullopt;
  return "control: no se pudo cifrar un mensaje para el cliente (" + error.detail +
         "); no se envía, ni los siguientes que fallen igual";
}

std::optional<std::vector<std::uint8_t>> control_open(ControlCrypto& crypto, std::span<const std::uint8_t> packet) {
  if (!crypto.cipher) return std::vector<std::uint8_t>(packet.begin(), packet.end());
  bool framed = packet.size() >= 2 && core::get_le16(packet.data()) == encrypted_frame_type;
  if (!framed) {
    if (crypto.encryption_required) return std::nullopt;
    return std::vector<std::uint8_t>(packet.begin(), packet.end());
  }
  // Guards the fixed offsets read below; exactly 24 bytes is a frame with an empty message.
  if (packet.size() < encrypted_frame_overhead) return std::nullopt;
  std::uint32_t sequence = core::get_le32(&packet[4]);
  auto cipher_text = packet.subspan(encrypted_frame_overhead);
  std::vector<std::uint8_t> plain(cipher_text.size());
  if (!crypto.cipher->open(control_nonce(sequence, false), cipher_text,
                           std::span<const std::uint8_t, 16>(packet.data() + 8, 16), plain)) {
    return std::nullopt;
  }
  // Runs after authentication, so that a forged high sequence cannot raise highest and get the
  // client's real packets refused as too old.
  if (!crypto.window.accept(sequence)) return std::nullopt;
  return plain;
}

}  // namespace larkspool::stream_host
