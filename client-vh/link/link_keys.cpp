// DeriveKeyPair of RFC 9180 (DHKEM(X25519, HKDF-SHA256), KEM id 0x0020) over fresh random bytes.
#include "client-vh/link/link_keys.h"

#include <cstring>
#include <string_view>

namespace larkspool::client_vh {

namespace {

// Stretches input key bytes into a private key with a labelled HKDF extract and expand, then
// computes the public key from it. generate_link_keypair feeds it 32 random bytes; given the same
// input, derive_link_keypair gives the same pair. Working buffers are wiped once the next step has
// used them.
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

core::Result<LinkKeypair> derive_link_keypair(ByteView ikm) {
  constexpr std::string_view version = "HPKE-v1";
  const std::uint8_t suite_id[] = {'K', 'E', 'M', 0x00, 0x20};

  // LabeledExtract(salt = "", "dkp_prk", ikm)
  Bytes labeled_ikm;
  append(labeled_ikm, version);
  labeled_ikm.insert(labeled_ikm.end(), std::begin(suite_id), std::end(suite_id));
  append(labeled_ikm, "dkp_prk");
  labeled_ikm.insert(labeled_ikm.end(), ikm.begin(), ikm.end());
  core::Key32 dkp_prk = core::hkdf_sha256_extract({}, labeled_ikm);
  core::wipe(labeled_ikm);

  // LabeledExpand(dkp_prk, "sk", "", 32)
  Bytes labeled_info = {0x00, 0x20};
  // The two bytes already in labeled_info are the output length, 32, in big-endian order. They
  // match the last two bytes of suite_id only by coincidence, so a change to one must not be
  // carried over to the other.
  append(labeled_info, version);
  labeled_info.insert(labeled_info.end(), std::begin(suite_id), std::end(suite_id));
  append(labeled_info, "sk");
  auto sk = core::hkdf_sha256_expand(dkp_prk, labeled_info, 32);
  core::wipe(dkp_prk);
  if (!sk) return std::unexpected(std::move(sk.error()));

  LinkKeypair pair;
  std::memcpy(pair.private_key.data(), sk->data(), 32);
  core::wipe(*sk);
  auto pk = core::x25519_public_key(pair.private_key);
  if (!pk) {
    // No pair is returned on this path, so the copy of the private key held here is wiped before
    // leaving.
    core::wipe(pair.private_key);
    return std::unexpected(std::move(pk.error()));
  }
  pair.public_key = *pk;
  return pair;
}

core::Result<LinkKeypair> generate_link_keypair() {
  core::Key32 ikm{};
  if (auto r = core::fill_random(ikm); !r) return std::unexpected(std::move(r.error()));
  auto pair = derive_link_keypair(ikm);
  core::wipe(ikm);
  return pair;
}

}  // namespace larkspool::client_vh
