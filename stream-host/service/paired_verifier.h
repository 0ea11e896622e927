// The HTTPS listener's client-certificate check: pinning, not a chain. A client certificate is
// accepted exactly when it is, byte for byte, the certificate of a paired client.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <asio/ssl/context.hpp>

#include "core/result.h"

namespace larkspool::stream_host {

struct ServiceHost;

class PairedVerifier {
 public:
  explicit PairedVerifier(std::shared_ptr<const ServiceHost> host) : host_(std::move(host)) {}

  // Accepts a paired certificate; otherwise sends the certificate-rejected event and refuses.
  // Intermediates and validity dates are never looked at. Any connection task's thread.
  bool verify_paired_client_cert(std::span<const std::uint8_t> end_entity_der) const;

 private:
  std::shared_ptr<const ServiceHost> host_;
};

// The HTTPS listener's TLS configuration: TLS 1.2 and 1.3, the host certificate and key, and the
// verifier judging every client certificate.
struct TlsServerConfig {
  asio::ssl::context context{asio::ssl::context::tls_server};
  std::shared_ptr<PairedVerifier> verifier;
};

// Fails with "unexpected error: cert pem", "unexpected error: key pem" or OpenSSL's own text.
core::Result<std::shared_ptr<TlsServerConfig>> make_tls_server_config(std::shared_ptr<const ServiceHost> host);

}  // namespace larkspool::stream_host
