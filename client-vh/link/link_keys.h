// The phone link's own X25519 key pair.
#pragma once

#include "core/noise/noise.h"
#include "core/result.h"

namespace larkspool::client_vh {

struct LinkKeypair {
  core::Key32 private_key{};
  core::Key32 public_key{};
};

// RFC 9180 DeriveKeyPair for DHKEM(X25519, HKDF-SHA256): the private key is returned as derived
// (X25519 clamps it when used). Fails only when the random source does.
core::Result<LinkKeypair> generate_link_keypair();

// The derivation itself, from given input key material (the RFC's test vectors feed it).
core::Result<LinkKeypair> derive_link_keypair(ByteView ikm);

}  // namespace larkspool::client_vh
