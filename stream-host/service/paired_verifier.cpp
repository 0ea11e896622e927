// Client-certificate pinning on OpenSSL: the verifier replaces the whole chain check, while
// OpenSSL still checks the client's handshake signature with its own algorithms.
#include "stream-host/service/paired_verifier.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "stream-host/service/nvhttp_format.h"
#include "stream-host/service/service_host.h"

namespace larkspool::stream_host {

namespace {

// Sets up TLS for the HTTPS listener and decides which client certificates pass.
// make_tls_server_config loads the host's certificate and key from memory and installs
// verify_callback; in a handshake the callback turns the client's certificate into DER and hands
// it to PairedVerifier, which looks it up among the paired clients and reports a refusal as an
// event. OpenSSL keeps its error queue per thread, so it is emptied before the setup and whenever
// a failure is reported.
std::string openssl_error_text() {
  // Takes the oldest queued error, the first cause; the rest are dropped so that a later call does
  // not report them.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unexpected error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

int verify_callback(X509_STORE_CTX* store, void* arg) {
  // A bare pointer to the verifier that TlsServerConfig owns, so the config must outlive every
  // handshake made with its context.
  auto* verifier = static_cast<PairedVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  int length = leaf == nullptr ? -1 : i2d_X509(leaf, nullptr);
  if (length <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the bytes it wrote, hence a separate cursor.
  unsigned char* cursor = der.data();
  i2d_X509(leaf, &cursor);
  if (verifier->verify_paired_client_cert(der)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

bool PairedVerifier::verify_paired_client_cert(std::span<const std::uint8_t> end_entity_der) const {
  if (host_->paired->is_certificate_paired(end_entity_der)) return true;
  ServerEvent::CertificateRejected rejected;
  rejected.fingerprint = cert_fingerprint16(end_entity_der);
  host_->paired->read([&](const PairedClients& clients) {
    for (const auto& [uniqueid, client] : clients.by_unique_id) {
      // A stored certificate that does not decode is skipped, so the event may list fewer
      // fingerprints than there are paired clients.
      if (auto der = hex_decode(client.cert_der_hex)) rejected.paired_fingerprints.push_back(cert_fingerprint16(*der));
    }
  });
  send_server_event(*host_->notices, ServerEvent{std::move(rejected)});
  return false;
}

core::Result<std::shared_ptr<TlsServerConfig>> make_tls_server_config(std::shared_ptr<const ServiceHost> host) {
  auto config = std::make_shared<TlsServerConfig>();
  SSL_CTX* ctx = config->context.native_handle();
  ERR_clear_error();

  // The BIO reads the PEM text in place, without a copy; `host` keeps that text alive during the
  // parse.
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(host->identity->cert_pem.data(), static_cast<int>(host->identity->cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) {
    ERR_clear_error();
    return core::fail(core::Errc::crypto, "unexpected error: cert pem");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(host->identity->key_pem.data(), static_cast<int>(host->identity->key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return core::fail(core::Errc::crypto, "unexpected error: key pem");
  }

  config->verifier = std::make_shared<PairedVerifier>(host);
  // Stops at the first failure, whose error is then reported. The key check comes last because it
  // compares the certificate and key loaded just before. The context holds its own references, so
  // both locals may be freed on return.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return core::fail(core::Errc::crypto, openssl_error_text());
  }
  // Every client is asked for a certificate and a missing one fails the handshake; the request
  // names no authority.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, config->verifier.get());
  // Resumption needs a context id once peers are verified; the connection re-checks the pin.
  static const unsigned char session_context[] = "larkspool-nvhttp";
  // The length leaves out the closing zero: 16 bytes, within OpenSSL's limit of 32.
  SSL_CTX_set_session_id_context(ctx, session_context, sizeof session_context - 1);
  return config;
}

}  // namespace larkspool::stream_host
