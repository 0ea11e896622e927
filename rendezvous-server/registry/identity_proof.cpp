// Checking a PC's proof with OpenSSL.
#include "rendezvous-server/registry/identity_proof.h"

#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "core/random_bytes.h"
#include "core/text/base64.h"

namespace larkspool::rendezvous_server {

namespace {
constexpr std::size_t nonce_bytes = 32;

// Only keys whose check costs little on the server's one thread: RSA of 2048 to 4096 bits with a
// public exponent of at most 65537 (a huge exponent makes each check cost milliseconds), and
// ECDSA on P-256 or P-384.
bool key_is_cheap_to_check(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
      int bits = EVP_PKEY_get_bits(key);
      if (bits < 2048 || bits > 4096) return false;
      BIGNUM* e = nullptr;
      // With `e` null, OpenSSL allocates the number, and it is this function's to free.
      if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1 || e == nullptr) return false;
      // 65537 is 2^16 + 1 and needs 17 bits, but 17 bits reach 131071, so the value is compared
      // too. An exponent of 1 or an even one is refused.
      bool small = BN_num_bits(e) <= 17 && BN_get_word(e) <= 65537 && BN_get_word(e) >= 3 && BN_is_odd(e);
      BN_free(e);
      return small;
    }
    case EVP_PKEY_EC: {
      char name[64] = {};
      std::size_t length = 0;
      if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return false;
      // A name OpenSSL does not know gives NID_undef, which matches neither curve.
      int nid = OBJ_txt2nid(name);
      return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1;
    }
    default: return false;
  }
}
}  // namespace

std::string new_challenge_nonce() {
  std::array<std::uint8_t, nonce_bytes> nonce{};
  if (!core::random_bytes(nonce)) {
    // A nonce that cannot be made is never a predictable one: no PC can answer it.
    return {};
  }
  return core::base64_encode(nonce);
}

std::string identity_tag_of(ByteView cert_der) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(cert_der.data(), cert_der.size(), digest.data());
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag;
  for (std::size_t i = 0; i < 8; ++i) {
    // High half first: the byte 0x3f adds "3f", so 8 bytes give the 16 digits a register's tag
    // must have.
    tag += hex[digest[i] >> 4];
    tag += hex[digest[i] & 0xF];
  }
  return tag;
}

// True says nothing about holding the key. The registry asks this after a failed proof, to decide
// whether the identity's own budget is charged as well.
bool shows_certificate_of(const stream_host::ToServer::Prove& prove, std::string_view ident) {
  auto der = core::base64_decode(prove.cert);
  return der && !der->empty() && identity_tag_of(*der) == ident;
}

core::Result<Bytes> check_identity_proof(std::string_view nonce, std::string_view ident, std::string_view host,
                                         const stream_host::ToServer::Prove& prove) {
  auto der = core::base64_decode(prove.cert);
  if (!der || der->empty()) return core::fail(core::Errc::invalid, "the proof's certificate is not Base64");
  auto signature = core::base64_decode(prove.sig);
  if (!signature || signature->empty()) return core::fail(core::Errc::invalid, "the proof's signature is not Base64");
  // The cheapest check first: a certificate other than the tag's costs a digest, no parsing.
  if (nonce.empty() || identity_tag_of(*der) != ident) {
    return core::fail(core::Errc::invalid, "the certificate shown is not the one the identity tag names");
  }
  const unsigned char* cursor = der->data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())),
                                                   X509_free);
  // d2i_X509 moves `cursor` past what it parsed, so a cursor short of the end means extra bytes
  // after the certificate.
  if (!cert || cursor != der->data() + der->size()) {
    return core::fail(core::Errc::invalid, "the proof's certificate is not one X.509 certificate");
  }
  // Borrowed from `cert`: not freed here, and valid only while `cert` lives.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || !key_is_cheap_to_check(key)) return core::fail(core::Errc::invalid, std::string(unfit_key_why));
  auto message = stream_host::registration_proof_message(nonce, ident, host);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL may report failure as 0 or as a negative number, so only 1 counts as verified.
  bool verified = key != nullptr && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!verified) return core::fail(core::Errc::invalid, "the signature does not prove the certificate's key");
  // The registry compares these bytes with those of the identity's current holder.
  return std::move(*der);
}

}  // namespace larkspool::rendezvous_server
