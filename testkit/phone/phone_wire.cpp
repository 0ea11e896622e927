// The phone's encoders and its pairing key.
#include "testkit/phone/phone_wire.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "core/little_endian.h"

namespace larkspool::testkit {

namespace {

// Encodes what the phone sends and derives its pairing key. The encoders nest: a payload goes into
// a link message, and that message into a control frame, while record content is framed directly.
// Integers are little-endian, and each buffer starts zeroed, so fields not written stay zero. The
// key derivation hands OpenSSL pointers to the caller's text, not copies, so that text must stay
// alive until the derivation ends.
OSSL_PARAM octets(const char* name, std::string_view text) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(text.data()), text.size());
}

}  // namespace

Bytes phone_prologue(std::uint8_t mode, std::string_view text) {
  Bytes prologue(text.begin(), text.end());
  prologue.push_back(mode);
  return prologue;
}

core::Result<core::Key32> phone_pairing_psk(std::string_view server_id, std::string_view code, std::string_view info) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return core::fail(core::Errc::crypto, "no HKDF in OpenSSL");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return core::fail(core::Errc::crypto, "no HKDF context");
  // A writable array, since the OpenSSL constructor takes a non-const char pointer; the size 0
  // passed with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_SALT, server_id),
      octets(OSSL_KDF_PARAM_KEY, code),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  core::Key32 psk{};
  // The output size is also the key length asked of HKDF, here the whole of psk.
  if (EVP_KDF_derive(ctx.get(), psk.data(), psk.size(), params) != 1)
    return core::fail(core::Errc::crypto, "HKDF refused the pairing code");
  return psk;
}

Bytes phone_message(std::uint8_t type, ByteView payload, std::uint64_t correlation, std::uint32_t token) {
  Bytes message(phone_message_header_size + payload.size(), 0);
  message[0] = type;
  core::put_le64(message.data() + 17, correlation);
  core::put_le32(message.data() + 25, token);
  core::put_le32(message.data() + 29, payload.size());
  std::copy(payload.begin(), payload.end(), message.begin() + phone_message_header_size);
  return message;
}

Bytes control_frame(ByteView message) {
  Bytes frame(phone_frame_header_size + message.size(), 0);
  // Word 0 stays zero, which is how read_frame knows a control body. An empty message gives eight
  // zero bytes.
  core::put_le32(frame.data() + 4, message.size());
  std::copy(message.begin(), message.end(), frame.begin() + phone_frame_header_size);
  return frame;
}

Bytes record_frame(std::uint32_t tag, ByteView content) {
  Bytes frame(phone_frame_header_size + content.size(), 0);
  core::put_le32(frame.data(), content.size());
  core::put_le32(frame.data() + 4, tag);
  std::copy(content.begin(), content.end(), frame.begin() + phone_frame_header_size);
  return frame;
}

}  // namespace larkspool::testkit
