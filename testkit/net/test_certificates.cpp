// Test-time certificates on OpenSSL.
#include "testkit/net/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace larkspool::testkit {

namespace {

// Builds a small certificate chain in memory with OpenSSL and hands it out as PEM text.
// make_test_certificates() generates two keys, has make_cert() produce a self-signed authority and
// then a server certificate signed by it, and turns the results into strings through memory BIOs.
// The authority must come first, because the server certificate takes its issuer name, key
// identifier and signature from it. Deleters like this one release the OpenSSL objects on every
// return path.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

core::Error openssl_error(const char* what) { return core::Error{core::Errc::crypto, std::string(what) + " failed"}; }

Key make_key() { return Key(EVP_EC_gen("P-256")); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Extension values such as "hash" and "keyid:always" are worked out from the subject and issuer
  // set here.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext() stores a copy, so the extension is freed here whether or not it was added; -1
  // appends it at the end.
  bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// issuer and issuer_key absent: self-signed.
core::Result<Cert> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                             bool authority) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes, with no leading zero byte: 0xFF
  // becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate names itself, so its subject must be filled in before it is
  // copied as issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The key must be set before the extensions, because the subject key identifier is a hash of it.
  // The server's authority key identifier in turn needs that extension on the issuer.
  X509_set_pubkey(cert.get(), key);
  bool ok = authority ? add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                            add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                            add_extension(cert.get(), signer, NID_subject_key_identifier, "hash")
                      : add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                            add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1") &&
                            add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
                            add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!ok) return std::unexpected(openssl_error("X509 extension"));
  // Signing comes last, since the signature covers every field above. It returns the signature's
  // size, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0)
    return std::unexpected(openssl_error("X509_sign"));
  return cert;
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
  // prompt.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

}  // namespace

core::Result<TestCertificates> make_test_certificates() {
  Key authority_key = make_key();
  Key server_key = make_key();
  if (!authority_key || !server_key) return std::unexpected(openssl_error("EC key generation"));
  auto authority = make_cert(authority_key.get(), "Larkspool test authority", nullptr, nullptr, true);
  if (!authority) return std::unexpected(std::move(authority.error()));
  auto server = make_cert(server_key.get(), "127.0.0.1", authority->get(), authority_key.get(), false);
  if (!server) return std::unexpected(std::move(server.error()));
  // The authority's private key is not returned; it is freed here, so the caller cannot sign
  // further certificates with it.
  return TestCertificates{cert_pem(authority->get()), cert_pem(server->get()), key_pem(server_key.get())};
}

core::Result<void> write_pem_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Closing first makes errors from the last flush visible in the stream state.
  if (!out) return core::fail(core::Errc::io, "cannot write " + file.string());
  return {};
}

}  // namespace larkspool::testkit
