// The server's check of a PC's proof, against keys, certificates and signatures the test makes
// with its own code.
#include "rendezvous-server/registry/identity_proof.h"

#include <gtest/gtest.h>

#include <functional>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "testkit/net/base64.h"
#include "testkit/rendezvous/test_pc.h"

namespace larkspool::rendezvous_server {
namespace {

namespace tk = testkit;

// Feeds check_identity_proof proofs built from test keys and expects either the certificate's
// bytes back or an exact error text. The first test keeps one key, nonce, tag and id and spoils
// parts of the proof in turn, so the expected texts also pin which check answers first. The second
// varies the kind of key under a tag that matches, so that the key itself decides. The two RSA
// helpers between the tests supply its RSA keys: one makes real pairs, the other bare public
// halves that cannot sign.
TEST(IdentityProof, HoldsOnlyForTheTagsCertificateSignedByItsKeyOverThisNonceTagAndId) {
  auto key = tk::make_pc_key();
  auto other = tk::make_pc_key();
  ASSERT_TRUE(key && other);
  const std::string nonce = new_challenge_nonce();
  ASSERT_EQ(tk::base64_decode(nonce).size(), 32u);
  EXPECT_NE(new_challenge_nonce(), nonce);
  auto cert = tk::base64_encode(key->cert_der);
  // The tag signed is key's whoever signs, so a case differs from the good proof just in the
  // signer, nonce or id it passes. Signing with other, for instance, gives a well-formed signature
  // over the right message that key's certificate does not verify.
  auto signed_by = [&](const tk::PcKey& signer, std::string_view n, std::string_view host) {
    return tk::pc_signature(signer.key.get(), tk::pc_proof_message(n, key->tag, host));
  };
  struct Case {
    std::string what;
    std::string cert;
    std::string sig;
    std::string why;  // empty: the proof holds
  };
  // The other certificate comes with a signature by its own key, so the tag is what must refuse
  // it. The cases after it go back to the tag's certificate, so their refusal has to come from the
  // signature.
  const Case cases[] = {
      {"the PC's own proof", cert, signed_by(*key, nonce, "PC-1"), ""},
      {"no certificate", "", signed_by(*key, nonce, "PC-1"), "the proof's certificate is not Base64"},
      {"a certificate that is not Base64", "MII*", signed_by(*key, nonce, "PC-1"),
       "the proof's certificate is not Base64"},
      // Bytes other than the tag's certificate are refused for that first, before they are parsed.
      {"bytes that are no certificate", tk::base64_encode("not a certificate"), signed_by(*key, nonce, "PC-1"),
       "the certificate shown is not the one the identity tag names"},
      {"the certificate with a byte after it", tk::base64_encode(key->cert_der + "x"), signed_by(*key, nonce, "PC-1"),
       "the certificate shown is not the one the identity tag names"},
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
  // Bytes that are no one certificate, named by a tag of their own.
  for (const std::string& bytes : {std::string("not a certificate"), key->cert_der + "x"}) {
    // The tag is made from these same bytes, so the digest matches and the check goes on to
    // parsing. The DER with an x after it shows that a valid certificate followed by a spare byte
    // is refused as well. The signature covers key's tag rather than this one, yet the
    // certificate's error must win.
    auto proven = check_identity_proof(
        nonce, tk::pc_tag(bytes), "PC-1",
        stream_host::ToServer::Prove{tk::base64_encode(bytes), signed_by(*key, nonce, "PC-1")});
    ASSERT_FALSE(proven.has_value());
    EXPECT_EQ(proven.error().detail, "the proof's certificate is not one X.509 certificate");
  }
  // Whether a proof shows the tag's certificate is told by its digest alone, whatever the signature.
  EXPECT_TRUE(shows_certificate_of({cert, "c2ln*"}, key->tag));
  EXPECT_FALSE(shows_certificate_of({tk::base64_encode(other->cert_der), signed_by(*key, nonce, "PC-1")}, key->tag));
  EXPECT_FALSE(shows_certificate_of({"MII*", ""}, key->tag));
  EXPECT_FALSE(shows_certificate_of({"", ""}, identity_tag_of({})));
  // A nonce that could not be made is answered by nothing.
  EXPECT_FALSE(
      check_identity_proof("", key->tag, "PC-1", stream_host::ToServer::Prove{cert, signed_by(*key, "", "PC-1")})
          .has_value());
  // The server and the test kit must derive the same tag from the same DER, since the cases above
  // hand the kit's tags to the server's check. The cast is needed because the DER is held as chars
  // while the server takes unsigned bytes.
  EXPECT_EQ(
      identity_tag_of(std::span(reinterpret_cast<const std::uint8_t*>(key->cert_der.data()), key->cert_der.size())),
      key->tag);
}

std::shared_ptr<EVP_PKEY> rsa_key(unsigned bits, unsigned long exponent) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  EVP_PKEY* key = nullptr;
  // The conditions run left to right and stop at the first failure; size and exponent can be set
  // only after the keygen init. The set1 call leaves e owned here, so its unique_ptr still frees
  // it.
  if (!ctx || !e || BN_set_word(e.get(), exponent) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return {key, EVP_PKEY_free};
}

// The public half of an RSA key of `bits` with a public exponent of `e_bits` (0: 65537); its modulus is any
// odd number of that size (nothing checks it before the key's kind is judged), so no key is made.
std::shared_ptr<EVP_PKEY> rsa_public_key(int bits, int e_bits) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_new(), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  // The top bit is forced on, so a random number has exactly the size asked for. With e_bits at 33
  // the exponent is at least 2^32 + 1 = 4294967297.
  if (!n || !e || BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) != 1 ||
      (e_bits == 0 ? BN_set_word(e.get(), 65537) : BN_rand(e.get(), e_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD)) !=
          1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  // The builder refers to the two numbers until this call copies them into the array, so n and e
  // must still be alive here.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return {key, EVP_PKEY_free};
}

// Only keys whose check is cheap are taken: the host's own kind (RSA 2048, exponent 65537) and
// the usual others; a huge exponent, an odd size or curve is refused before any check.
TEST(IdentityProof, TakesOnlyKeysWhoseCheckIsCheap) {
  auto issuer = tk::make_pc_key();
  ASSERT_TRUE(issuer);
  struct Case {
    std::string what;
    // A function rather than a key, so that the key is made inside the loop, under the trace that
    // names its case if making it fails.
    std::function<std::shared_ptr<EVP_PKEY>()> make;
    bool taken;
    bool public_only = false;  // its certificate is signed by another key
  };
  auto ec = [](const char* curve) {
    return [curve] { return std::shared_ptr<EVP_PKEY>(EVP_EC_gen(curve), EVP_PKEY_free); };
  };
  // The inner function runs after rsa has returned, so it must hold copies of both numbers;
  // references would dangle.
  auto rsa = [](unsigned bits, unsigned long e) { return [=] { return rsa_key(bits, e); }; };
  // The rows bracket the limits. RSA 2048 and 4096 pass while 1024 and 4160 fail, and the 4160 key
  // has exponent 65537, so its size alone is at fault. The 33-bit exponent sits on an accepted
  // size, so there the exponent alone is.
  const std::vector<Case> cases{
      {"RSA 2048, exponent 65537 (the host's own kind)", rsa(2048, 65537), true},
      {"RSA 4096, exponent 3", rsa(4096, 3), true},
      {"P-256", ec("P-256"), true},
      {"P-384", ec("P-384"), true},
      {"RSA 3072 with a 3071-bit exponent", [] { return rsa_public_key(3072, 3071); }, false, true},
      {"RSA 2048 with a 33-bit exponent", [] { return rsa_public_key(2048, 33); }, false, true},
      {"RSA 4160", [] { return rsa_public_key(4160, 0); }, false, true},
      {"RSA 1024", rsa(1024, 65537), false},
      {"P-521", ec("P-521"), false},
      {"secp256k1", ec("secp256k1"), false},
      {"Ed25519",
       [] { return std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free); }, false},
  };
  const std::string nonce = new_challenge_nonce();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto key = c.make();
    ASSERT_TRUE(key);
    // The tag comes from the certificate just made, so the digest check cannot be what refuses it.
    // A public half cannot sign its own certificate, so issuer does.
    auto pc = tk::make_pc_key_of(key, c.public_only ? issuer->key.get() : nullptr);
    ASSERT_TRUE(pc);
    auto sig = c.public_only ? std::string()
                             : tk::pc_signature(key.get(), tk::pc_proof_message(nonce, pc->tag, "PC-1"));
    // Filler for keys that gave no signature, the public halves among them. It is valid Base64, so
    // its encoding is no reason to refuse it, and a key meant to be taken would still fail its
    // case with it.
    if (sig.empty()) sig = tk::base64_encode("no SHA-256 signature with this key");
    auto proven = check_identity_proof(nonce, pc->tag, "PC-1",
                                       stream_host::ToServer::Prove{tk::base64_encode(pc->cert_der), sig});
    if (c.taken) {
      EXPECT_TRUE(proven.has_value()) << proven.error().detail;
    } else {
      ASSERT_FALSE(proven.has_value());
      // Getting this text instead of the signature's shows that the key is judged first, since the
      // filler would not verify either.
      EXPECT_EQ(proven.error().detail, unfit_key_why);
    }
  }
}

}  // namespace
}  // namespace larkspool::rendezvous_server
