/*
 * Decrypts one sealed audio payload per call and keeps no state between calls, so payloads can be
 * opened in whatever order they arrive.
 */
#include "testkit/gamestream/audio_opening.h"

#include <memory>

#include <openssl/evp.h>

namespace larkspool::testkit {

std::optional<std::vector<std::uint8_t>> open_audio_payload(const std::array<std::uint8_t, 16>& key,
                                                            std::uint32_t iv_word,
                                                            std::span<const std::uint8_t> sealed) {
  unsigned char iv[16] = {static_cast<unsigned char>(iv_word >> 24), static_cast<unsigned char>(iv_word >> 16),
                          static_cast<unsigned char>(iv_word >> 8), static_cast<unsigned char>(iv_word)};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // One block of room beyond the input, since OpenSSL's update call may write up to a block more
  // than it was given; the resize below cuts the buffer to the bytes really produced.
  std::vector<std::uint8_t> plain(sealed.size() + 16);
  int length = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed.data(), static_cast<int>(sealed.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &tail) != 1)
    return std::nullopt;
  plain.resize(static_cast<std::size_t>(length + tail));
  return plain;
}

}  // namespace larkspool::testkit
