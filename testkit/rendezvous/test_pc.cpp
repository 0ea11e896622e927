// The test PC's key, certificate, proof and lines, with OpenSSL and nlohmann's JSON.
#include "testkit/rendezvous/test_pc.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/net/base64.h"

namespace larkspool::testkit {

// Makes a PC's identity and takes it through registration with the rendezvous server. A key gets a
// certificate, whose hash gives the tag; the register line names a tag, and the proof signs the
// challenge's nonce together with tag and host. pc_signature_verifies() is the opposite check and
// needs only the certificate, not the private key. prove() waits for a challenge, so the register
// line goes out before it, as in register_as().
std::optional<PcKey> make_pc_key() {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return std::nullopt;
  return make_pc_key_of(std::move(key));
}

std::optional<PcKey> make_pc_key_of(std::shared_ptr<EVP_PKEY> key, EVP_PKEY* issuer) {
  if (!key) return std::nullopt;
  if (issuer == nullptr) issuer = key.get();
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Versions count from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago to a day ahead, so a small clock difference does not matter.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test PC"), -1, -1, 0);
  // The issuer name is the subject's own even when another key signs, so the names do not show who
  // issued it; only the signature does.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  // Ed25519 signs without a separate digest.
  const EVP_MD* digest = EVP_PKEY_get_base_id(issuer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), issuer, digest) <= 0) return std::nullopt;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509() allocates the buffer itself, which is why it is freed after
  // the copy.
  int length = i2d_X509(cert.get(), &der);
  if (length <= 0) return std::nullopt;
  std::string cert_der(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  auto tag = pc_tag(cert_der);
  return PcKey{std::move(key), std::move(cert_der), std::move(tag)};
}

std::string pc_tag(std::string_view cert_der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(cert_der.data()), cert_der.size(), digest);
  std::string tag;
  // Two digits per byte with the leading zero kept: 0x0a gives "0a", so 8 bytes make 16 digits.
  for (int i = 0; i < 8; ++i) tag += fmt::format("{:02x}", digest[i]);
  return tag;
}

std::string pc_proof_message(std::string_view nonce, std::string_view tag, std::string_view host) {
  return fmt::format("larkspool-rendezvous register v1\n{}\n{}\n{}", nonce, tag, host);
}

std::string pc_signature(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  // The EVP_DigestSign() call without a buffer only reports the largest possible size. An Ed25519
  // key fails at the init, since it takes no separate digest, and gives an empty result.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return {};
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return {};
  }
  // An ECDSA signature in DER varies in length, at most 72 bytes for P-256 and often 70 or 71;
  // without the cut, the unused zero bytes would be encoded too.
  signature.resize(length);
  return base64_encode(signature);
}

bool pc_signature_verifies(std::string_view cert_der, std::string_view message, std::string_view sig_b64) {
  // d2i_X509() moves the pointer it is given, so it gets one of its own.
  const auto* cursor = reinterpret_cast<const unsigned char*>(cert_der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cursor, static_cast<long>(cert_der.size())),
                                                   X509_free);
  if (!cert) return false;
  auto signature = base64_decode(sig_b64);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert.get())) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

core::Result<std::unique_ptr<TestPc>> TestPc::connect(std::uint16_t port, int receive_buffer, std::string_view source) {
  auto state = connect_state(port, receive_buffer, source);
  if (!state) return std::unexpected(state.error());
  return std::unique_ptr<TestPc>(new TestPc(std::move(*state)));
}

TestPc::~TestPc() = default;

// `tag` is the caller's choice, so a test can name one that does not belong to its key.
bool TestPc::send_register(std::string_view host, std::string_view tag) {
  nlohmann::json ports{{"http", 47989},  {"https", 47984},   {"rtsp", 48010},
                       {"video", 47998}, {"control", 47999}, {"audio", 48000}};
  nlohmann::json line{{"t", "register"},        {"host", host},   {"ident", tag},
                      {"local", "192.168.1.5"}, {"ports", ports}, {"version", "1.0.1"}};
  return send_line(line.dump());
}

// When `shown` and `signer` hold different keys, the proof carries one certificate and a signature
// that does not verify with it; register_as() passes the same key for both.
std::optional<std::string> TestPc::prove(const PcKey& shown, const PcKey& signer, std::string_view tag,
                                         std::string_view host) {
  auto challenge = wait_for("challenge");
  if (!challenge) return std::nullopt;
  auto nonce = json_text_member(*challenge, "nonce");
  nlohmann::json line{{"t", "prove"},
                      {"cert", base64_encode(shown.cert_der)},
                      {"sig", pc_signature(signer.key.get(), pc_proof_message(nonce, tag, host))}};
  if (!send_line(line.dump())) return std::nullopt;
  return nonce;
}

bool TestPc::register_as(std::string_view host, const PcKey& key) {
  // Each step runs only if the one before it worked. A nonce from prove() means the answer was
  // sent, not accepted, hence the wait for "registered".
  return send_register(host, key.tag) && prove(key, key, key.tag, host) && wait_for("registered").has_value();
}

}  // namespace larkspool::testkit
