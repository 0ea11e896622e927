// The link key pair: RFC 9180 DeriveKeyPair known answers, and fresh pairs from the random source.
#include "client-vh/link/link_keys.h"

#include <gtest/gtest.h>

namespace larkspool::client_vh {
namespace {

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

TEST(DeriveLinkKeypair, MatchesRfc9180AppendixA11) {
  // DHKEM(X25519, HKDF-SHA256), base mode: the sender's ephemeral key pair from ikmE.
  auto pair = derive_link_keypair(from_hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(to_hex(pair->private_key), "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
  EXPECT_EQ(to_hex(pair->public_key), "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
}

TEST(GenerateLinkKeypair, FreshPairsBelongTogether) {
  auto a = generate_link_keypair();
  auto b = generate_link_keypair();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_EQ(core::x25519_public_key(a->private_key).value(), a->public_key);
  // Two fresh pairs agree on a shared secret, as the Noise handshake needs.
  EXPECT_EQ(core::x25519(a->private_key, b->public_key).value(), core::x25519(b->private_key, a->public_key).value());
}

}  // namespace
}  // namespace larkspool::client_vh
