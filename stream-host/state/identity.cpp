// Host identity on OpenSSL: RSA-2048 keys in PKCS#8 PEM and a fixed self-signed X.509 v3
// certificate.
#include "stream-host/state/identity.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "core/random_bytes.h"
#include "core/text/base64.h"
#include "core/text/hex.h"

namespace larkspool::stream_host {

namespace {

template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, OpenSslFree<X509_NAME_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, OpenSslFree<ASN1_TIME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslFree<PKCS8_PRIV_KEY_INFO_free>>;

// Private-key material on its way: wiped before its memory goes back.
template <class Buffer>
struct Wiped {
  Buffer value;
  ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

// A failed OpenSSL call leaves reasons in the thread's queue; nobody else should read them.
template <class T>
T quiet(T value) {
  ERR_clear_error();
  return value;
}

std::string base64_lines(std::span<const std::uint8_t> bytes, std::string_view eol) {
  Wiped<std::string> encoded{core::base64_encode(bytes)};
  std::string lines;
  for (std::size_t at = 0; at < encoded.value.size(); at += 64) {
    lines.append(encoded.value, at, 64);
    lines += eol;
  }
  return lines;
}

std::string pem_text(std::string_view label, std::span<const std::uint8_t> der, std::string_view eol) {
  Wiped<std::string> body{base64_lines(der, eol)};
  return fmt::format("-----BEGIN {}-----{}{}-----END {}-----{}", label, eol, body.value, label, eol);
}

// Lines split at LF, a CR before it dropped; a final line end ends the last line.
std::vector<std::string_view> lf_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool consistent_two_prime_rsa(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  BIGNUM* third = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1) {
    BN_clear_free(third);
    return false;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_check(ctx.get()) == 1;
}

// Strict RFC 7468 "PRIVATE KEY" block holding PKCS#8 rsaEncryption with NULL parameters.
PkeyPtr decode_private_key(std::string_view key_pem) {
  auto lines = lf_lines(key_pem);
  if (lines.size() < 3 || lines.front() != "-----BEGIN PRIVATE KEY-----" || lines.back() != "-----END PRIVATE KEY-----")
    return nullptr;
  Wiped<std::string> body;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    bool last = i + 2 == lines.size();
    if (lines[i].size() > 64 || lines[i].empty() || (!last && lines[i].size() != 64)) return nullptr;
    body.value += lines[i];
  }
  auto decoded = core::base64_decode(body.value);
  if (!decoded) return nullptr;
  Wiped<std::vector<std::uint8_t>> der{std::move(*decoded)};
  const unsigned char* p = der.value.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.value.size())));
  if (!info || p != der.value.data() + der.value.size()) return nullptr;
  const ASN1_OBJECT* algorithm = nullptr;
  const X509_ALGOR* algor = nullptr;
  if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, &algor, info.get()) != 1) return nullptr;
  int parameter_type = 0;
  X509_ALGOR_get0(nullptr, &parameter_type, nullptr, algor);
  if (OBJ_obj2nid(algorithm) != NID_rsaEncryption || parameter_type != V_ASN1_NULL) return nullptr;
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key || !consistent_two_prime_rsa(key.get())) return nullptr;
  return key;
}

std::optional<std::string> encode_private_key(EVP_PKEY* key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return std::nullopt;
  unsigned char* der = nullptr;
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) return std::nullopt;
  std::string pem = pem_text("PRIVATE KEY", {der, static_cast<std::size_t>(length)}, "\n");
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return pem;
}

bool set_name(X509_NAME* name) {
  return X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(host_certificate_name.data()),
                                    static_cast<int>(host_certificate_name.size()), -1, 0) == 1;
}

bool set_utc_time(X509* cert, const char* text, int (*setter)(X509*, const ASN1_TIME*)) {
  TimePtr time(ASN1_TIME_new());
  return time && ASN1_UTCTIME_set_string(time.get(), text) == 1 && setter(cert, time.get()) == 1;
}

std::string unique_id_text(std::span<const std::uint8_t> bytes) {
  auto hex = core::hex_upper(bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20, 12));
}

// Version 3, random positive serial, fixed name and validity, no extensions, signed with the key.
std::optional<std::vector<std::uint8_t>> build_certificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return std::nullopt;
  auto serial_bytes = random_bytes16();
  serial_bytes[0] &= 0x7F;
  BnPtr serial(BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) return std::nullopt;
  NamePtr name(X509_NAME_new());
  if (!name || !set_name(name.get()) || X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1)
    return std::nullopt;
  // Fixed whatever the clock says.
  if (!set_utc_time(cert.get(), "260101000000Z", X509_set1_notBefore) ||
      !set_utc_time(cert.get(), "460101000000Z", X509_set1_notAfter))
    return std::nullopt;
  if (X509_set_pubkey(cert.get(), key) != 1 || X509_sign(cert.get(), key, EVP_sha256()) <= 0) return std::nullopt;
  unsigned char* der = nullptr;
  int length = i2d_X509(cert.get(), &der);
  if (length <= 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

HostIdentity::~HostIdentity() { OPENSSL_cleanse(key_pem.data(), key_pem.size()); }

std::string_view identity_error_key(IdentityError error) {
  switch (error) {
    case IdentityError::Generate: return "host.error.identityGenerate";
    case IdentityError::Unreadable: return "host.error.identityUnreadable";
    case IdentityError::Unwritable: return "host.error.identityUnwritable";
    case IdentityError::BadCertificate: return "host.error.badCertificate";
  }
  return "host.error.identityGenerate";
}

std::array<std::uint8_t, 16> random_bytes16() {
  auto bytes = core::random_array<16>();
  if (bytes) return *bytes;
  std::abort();  // no randomness at all: nothing secret can be made safely
}

std::string new_host_unique_id() { return unique_id_text(random_bytes16()); }

bool is_host_unique_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (dash_here ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::optional<ParsedCertificate> parse_certificate_pem(std::string_view text) {
  // Lines end at LF or at CR; blank lines and blanks around a line are ignored.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    auto end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(at, end - at);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view end = "-----END CERTIFICATE-----";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != begin) continue;
    std::string body;
    std::size_t j = i + 1;
    for (; j < lines.size() && !lines[j].starts_with("-----"); ++j) body += lines[j];
    if (j == lines.size() || lines[j] != end) return std::nullopt;
    auto der = core::base64_decode(body);
    if (!der) return std::nullopt;
    const unsigned char* p = der->data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    if (!cert || p != der->data() + der->size()) return quiet(std::nullopt);
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert.get());
    unsigned char* spki = nullptr;
    int spki_length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
    if (signature == nullptr || spki_length <= 0) return quiet(std::nullopt);
    ParsedCertificate parsed;
    parsed.der = std::move(*der);
    parsed.signature.assign(signature->data, signature->data + signature->length);
    parsed.public_key_info.assign(spki, spki + spki_length);
    OPENSSL_free(spki);
    return parsed;
  }
  return std::nullopt;
}

bool certificate_matches_key(std::span<const std::uint8_t> cert_der, EVP_PKEY* key) {
  const unsigned char* p = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert || key == nullptr) return quiet(false);
  EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  return quiet(public_key != nullptr && EVP_PKEY_eq(public_key, key) == 1);
}

IdentityResult host_identity_from_parts(std::string key_pem, std::optional<std::string> cert_pem,
                                        std::string unique_id) {
  PkeyPtr key = decode_private_key(key_pem);
  if (!key) return quiet(std::unexpected(IdentityError::Unreadable));
  if (!cert_pem) {
    auto der = build_certificate(key.get());
    if (!der) return quiet(std::unexpected(IdentityError::Generate));
    cert_pem = pem_text("CERTIFICATE", *der, "\r\n");
  }
  auto parsed = parse_certificate_pem(*cert_pem);
  if (!parsed) return std::unexpected(IdentityError::BadCertificate);
  HostIdentity identity;
  identity.signing_key = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  identity.key_pem = std::move(key_pem);
  identity.cert_pem = std::move(*cert_pem);
  identity.cert_der = std::move(parsed->der);
  identity.cert_signature = std::move(parsed->signature);
  identity.unique_id = std::move(unique_id);
  return identity;
}

IdentityResult generate_host_identity() {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key || EVP_PKEY_get_bits(key.get()) != 2048 || !consistent_two_prime_rsa(key.get()))
    return quiet(std::unexpected(IdentityError::Generate));
  auto key_pem = encode_private_key(key.get());
  if (!key_pem) return quiet(std::unexpected(IdentityError::Generate));
  Wiped<std::string> pem{std::move(*key_pem)};
  return host_identity_from_parts(pem.value, std::nullopt, new_host_unique_id());
}

}  // namespace larkspool::stream_host
