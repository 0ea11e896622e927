// A PC for the rendezvous server made by the test: a P-256 key and a self-signed certificate of
// its own, its identity tag the first 8 bytes of the certificate's SHA-256 in hex. It registers
// and answers the server's challenge with lines, digest and signature built here, never by the
// code under test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core/result.h"
#include "testkit/rendezvous/test_caller.h"

namespace larkspool::testkit {

struct PcKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string cert_der;
  std::string tag;  // 16 lower-case hex digits
};

// A new key and certificate; none only when OpenSSL fails.
std::optional<PcKey> make_pc_key();
// A certificate for `key` (of any kind), signed by `issuer` (none: by `key` itself, which then
// must hold its private half).
std::optional<PcKey> make_pc_key_of(std::shared_ptr<EVP_PKEY> key, EVP_PKEY* issuer = nullptr);

// What a PC signs for a challenge's nonce (Base64 text as sent), its tag and its id.
std::string pc_proof_message(std::string_view nonce, std::string_view tag, std::string_view host);
// A SHA-256 signature of `message` with `key`, in Base64; empty when signing fails.
std::string pc_signature(EVP_PKEY* key, std::string_view message);
// True when `sig_b64` verifies over `message` with the certificate's key (the fake server's check).
bool pc_signature_verifies(std::string_view cert_der, std::string_view message, std::string_view sig_b64);
// The tag of a certificate's DER.
std::string pc_tag(std::string_view cert_der);

class TestPc : public LinePeer {
 public:
  static core::Result<std::unique_ptr<TestPc>> connect(std::uint16_t port, int receive_buffer = 0,
                                                       std::string_view source = {});
  ~TestPc() override;

  // The register line of `host` naming `tag`.
  bool send_register(std::string_view host, std::string_view tag);
  // Waits for the challenge and answers it showing `shown`'s certificate, signed by `signer` over
  // the proof of `tag` and `host`. None when no challenge came; else the nonce answered.
  std::optional<std::string> prove(const PcKey& shown, const PcKey& signer, std::string_view tag,
                                   std::string_view host);
  // Register and proof of `key` as `host`; true once "registered" came.
  bool register_as(std::string_view host, const PcKey& key);

 private:
  using LinePeer::LinePeer;
};

}  // namespace larkspool::testkit
