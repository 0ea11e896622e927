// The server's check of a PC's proof, against keys, certificates and signatures the test makes
// with its own code.
#include "rendezvous-server/identity_proof.h"

#include <gtest/gtest.h>

#include "testkit/net/base64.h"
#include "testkit/rendezvous/test_pc.h"

namespace larkspool::rendezvous_server {
namespace {

namespace tk = testkit;

TEST(IdentityProof, HoldsOnlyForTheTagsCertificateSignedByItsKeyOverThisNonceTagAndId) {
  auto key = tk::make_pc_key();
  auto other = tk::make_pc_key();
  ASSERT_TRUE(key && other);
  const std::string nonce = new_challenge_nonce();
  ASSERT_EQ(tk::base64_decode(nonce).size(), 32u);
  EXPECT_NE(new_challenge_nonce(), nonce);
  auto cert = tk::base64_encode(key->cert_der);
  auto signed_by = [&](const tk::PcKey& signer, std::string_view n, std::string_view host) {
    return tk::pc_signature(signer.key.get(), tk::pc_proof_message(n, key->tag, host));
  };
  struct Case {
    std::string what;
    std::string cert;
    std::string sig;
    std::string why;  // empty: the proof holds
  };
  const Case cases[] = {
      {"the PC's own proof", cert, signed_by(*key, nonce, "PC-1"), ""},
      {"no certificate", "", signed_by(*key, nonce, "PC-1"), "the proof's certificate is not Base64"},
      {"a certificate that is not Base64", "MII*", signed_by(*key, nonce, "PC-1"),
       "the proof's certificate is not Base64"},
      {"bytes that are no certificate", tk::base64_encode("not a certificate"), signed_by(*key, nonce, "PC-1"),
       "the proof's certificate is not one X.509 certificate"},
      {"the certificate with a byte after it", tk::base64_encode(key->cert_der + "x"), signed_by(*key, nonce, "PC-1"),
       "the proof's certificate is not one X.509 certificate"},
      {"another certificate", tk::base64_encode(other->cert_der), signed_by(*other, nonce, "PC-1"),
       "the certificate shown is not the one the identity tag names"},
      {"a signature of another key", cert, signed_by(*other, nonce, "PC-1"),
       "the signature does not prove the certificate's key"},
      {"a signature over another nonce", cert, signed_by(*key, new_challenge_nonce(), "PC-1"),
       "the signature does not prove the certificate's key"},
      {"a signature over another id", cert, signed_by(*key, nonce, "PC-2"),
       "the signature does not prove the certificate's key"},
      {"a signature that is not Base64", cert, "c2ln*", "the proof's signature is not Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto proven = check_identity_proof(nonce, key->tag, "PC-1", stream_host::ToServer::Prove{c.cert, c.sig});
    if (c.why.empty()) {
      ASSERT_TRUE(proven.has_value()) << proven.error().detail;
      EXPECT_EQ(std::string(proven->begin(), proven->end()), key->cert_der);
    } else {
      ASSERT_FALSE(proven.has_value());
      EXPECT_EQ(proven.error().detail, c.why);
    }
  }
  // A nonce that could not be made is answered by nothing.
  EXPECT_FALSE(
      check_identity_proof("", key->tag, "PC-1", stream_host::ToServer::Prove{cert, signed_by(*key, "", "PC-1")})
          .has_value());
  EXPECT_EQ(
      identity_tag_of(std::span(reinterpret_cast<const std::uint8_t*>(key->cert_der.data()), key->cert_der.size())),
      key->tag);
}

}  // namespace
}  // namespace larkspool::rendezvous_server
