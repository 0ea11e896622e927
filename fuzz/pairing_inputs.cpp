// What a pairing client sends: the hex phrases of each step and its certificate, hex-encoded PEM.
#include "core/text/hex.h"
#include "fuzz/fuzz_bytes.h"
#include "stream-host/service/nvhttp_router.h"
#include "stream-host/service/pairing.h"
#include "stream-host/state/identity.h"

using namespace larkspool::stream_host;

namespace {

// Hands the input's text to one reader chosen by its first byte: a hex certificate, a PEM
// certificate, or one of three pairing steps. The pairing steps run on a session assembled from
// the host identity, which is generated on first use and then shared by every input of the
// process.
const HostIdentity& host_identity() {
  static const HostIdentity identity = [] {
    auto made = generate_host_identity();
    if (!made) __builtin_trap();
    return std::move(*made);
  }();
  return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  larkspool::fuzz::FuzzBytes in(data, size);
  const HostIdentity& host = host_identity();
  std::uint8_t step = in.byte();
  auto value = in.rest_text();
  switch (step % 5) {
    case 0: {
      // Text that is not hex ends here, and the certificate parser sees only decoded bytes.
      if (auto bytes = larkspool::core::hex_decode(value)) (void)parse_client_certificate(std::move(*bytes));
      break;
    }
    case 1: (void)parse_certificate_pem(value); break;
    default: {
      // The session as getservercert leaves it, the client being the host's own certificate.
      PairingSession session;
      session.client_cert_der = host.cert_der;
      session.client_cert_signature = host.cert_signature;
      if (auto parsed = parse_certificate_pem(host.cert_pem)) session.client_public_key = parsed->public_key_info;
      // Constant fills keep these secrets the same from one input to the next.
      session.aes_key.fill(7);
      session.server_secret.fill(9);
      session.server_challenge.fill(11);
      // Remainders 2, 3 and 4 become phases 0, 1 and 2: a step of 8 gives 3, so phase 1 and the
      // server challenge response.
      session.phase = static_cast<std::uint8_t>(step % 5 - 2);
      // Only phase 2 starts with a client hash, 32 copies of the step byte.
      if (session.phase >= 2) session.client_hash.assign(32, step);
      if (session.phase == 0) (void)pair_client_challenge(session, host.cert_signature, value);
      if (session.phase == 1) (void)pair_server_challenge_response(session, host.signing_key.get(), value);
      if (session.phase == 2) (void)pair_client_pairing_secret(session, value);
      break;
    }
  }
  return 0;
}
