// AES-128-CBC of audio payloads on OpenSSL.
#include "stream-host/media/audio_cipher.h"

#include <openssl/evp.h>

#include "core/big_endian.h"

namespace larkspool::stream_host {

// Encrypts audio payloads one at a time under a key fixed at creation. AudioCipher::create loads
// the key into an OpenSSL context once; seal then only sets the IV that audio_iv derives for the
// packet and encrypts. Each seal rewrites that shared context, so calls on one cipher must not
// overlap.
std::array<std::uint8_t, 16> audio_iv(std::uint32_t key_id, std::uint16_t sequence) {
  std::array<std::uint8_t, 16> iv{};
  core::put_be32(iv.data(), key_id + sequence);  // unsigned: wraps modulo 2^32
  return iv;
}

struct AudioCipher::Context {
  // Keyed once; each packet sets its own IV.
  EVP_CIPHER_CTX* ctx = nullptr;
  // Freeing null does nothing, so create may return early before ctx is set.
  ~Context() { EVP_CIPHER_CTX_free(ctx); }
  std::uint32_t key_id = 0;
};

AudioCipher::AudioCipher(std::unique_ptr<Context> context) : context_(std::move(context)) {}
AudioCipher::AudioCipher(AudioCipher&&) noexcept = default;
AudioCipher& AudioCipher::operator=(AudioCipher&&) noexcept = default;
// Defaulted here because unique_ptr needs the complete Context to delete it.
AudioCipher::~AudioCipher() = default;

core::Result<AudioCipher> AudioCipher::create(const AudioKey& key) {
  auto context = std::make_unique<Context>();
  context->key_id = key.key_id;
  context->ctx = EVP_CIPHER_CTX_new();
  if (context->ctx == nullptr) return core::fail(core::Errc::crypto, "no cipher context");
  if (EVP_EncryptInit_ex(context->ctx, EVP_aes_128_cbc(), nullptr, key.key.data(), nullptr) != 1)
    return core::fail(core::Errc::crypto, "AES-128-CBC key setup failed");
  return AudioCipher(std::move(context));
}

core::Result<Bytes> AudioCipher::seal(std::uint16_t sequence, ByteView plain) {
  auto iv = audio_iv(context_->key_id, sequence);
  // Sized for the padding up front: 32 plain bytes need 48, and so do 33.
  Bytes out(sealed_audio_size(plain.size()));
  int length = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = context_->ctx;
  // Padding is on by default and stays on for every packet.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &length, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + length, &tail) != 1)
    return core::fail(core::Errc::crypto, "AES-128-CBC of an audio packet failed");
  // Final writes the last padded block after the bytes Update produced, so the true length is
  // their sum.
  out.resize(static_cast<std::size_t>(length + tail));
  return out;
}

}  // namespace larkspool::stream_host
