// Noise on OpenSSL 3: CipherState, SymmetricState and HandshakeState as the Noise Protocol Framework
// (revision 34) defines them, for 25519, ChaChaPoly and BLAKE2s (HASHLEN 32, BLOCKLEN 64).
#include "core/noise/noise.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/little_endian.h"
#include "core/random_bytes.h"

namespace larkspool::core {

using core::Errc;
using core::fail;

namespace {

// The steps of a handshake message. E and S carry a public key in the message. EE, ES, SE and PSK
// add no bytes and only change the keys, so write_message and read_message hand them to mix_token.
enum class Token { E, S, EE, ES, SE, PSK };

// One handshake message. Its tokens are worked through in order by both sides, and the payload
// follows the last one.
struct MessagePattern {
  std::vector<Token> tokens;
};

// The messages of a pattern in the order they are sent. next_message indexes this list: entries 0
// and 2 are the initiator's, entry 1 the responder's. Changing the order of tokens changes what
// both sides hash, so peers would no longer agree.
const std::vector<MessagePattern>& message_patterns(NoisePattern pattern) {
  static const std::vector<MessagePattern> xx = {
      {{Token::E}},
      {{Token::E, Token::EE, Token::S, Token::ES}},
      {{Token::S, Token::SE}},
  };
  static const std::vector<MessagePattern> xxpsk3 = {
      {{Token::E}},
      {{Token::E, Token::EE, Token::S, Token::ES}},
      {{Token::S, Token::SE, Token::PSK}},
  };
  return pattern == NoisePattern::XX ? xx : xxpsk3;
}

// Fetched once; OpenSSL reference-counts these and they are safe to share between threads.
const EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

// Null when OpenSSL does not offer the cipher, and a failed fetch is not tried again, since the
// static keeps the first result. HandshakeState::create tests this and blake2s() before it starts.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// The digest of a followed by b, as if they were one buffer. mix_hash chains the transcript with
// it, and create passes an empty b to hash the protocol name alone.
Key32 hash2(ByteView a, ByteView b) {
  Key32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, blake2s(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Key32 hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Key32 out{};
  unsigned int len = 0;
  // An empty view may hold a null pointer, so HMAC is pointed at this byte instead. The length
  // passed stays 0, so its value is not read.
  static const std::uint8_t empty = 0;
  HMAC(md, key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.empty() ? &empty : data.data(),
       data.size(), out.data(), &len);
  return out;
}

// The Noise HKDF: HMAC-BLAKE2s chained over the chaining key, two or three outputs.
std::array<Key32, 3> noise_hkdf(const Key32& chaining_key, ByteView ikm, int outputs) {
  std::array<Key32, 3> out{};
  Key32 temp_key = hmac(blake2s(), chaining_key, ikm);
  std::uint8_t one = 0x01;
  out[0] = hmac(blake2s(), temp_key, ByteView(&one, 1));
  // Input for the second and third outputs: the previous 32-byte output, then a counter byte of 2
  // or 3. The array converts to a view of exactly 33 bytes.
  std::array<std::uint8_t, 33> chained{};
  std::memcpy(chained.data(), out[0].data(), 32);
  chained[32] = 0x02;
  out[1] = hmac(blake2s(), temp_key, chained);
  // With two outputs out[2] stays all zeros, so a caller that asks for two must not use it as a
  // key.
  if (outputs == 3) {
    std::memcpy(chained.data(), out[1].data(), 32);
    chained[32] = 0x03;
    out[2] = hmac(blake2s(), temp_key, chained);
  }
  // The returned outputs are still secret. Wiping those copies is left to the callers, as mix_key,
  // mix_key_and_hash and split do.
  wipe(temp_key);
  wipe(chained);
  return out;
}

// Frees a key on every return path, so the X25519 functions can leave early.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory about to be released may be dropped by
// the optimiser.
void wipe(std::span<std::uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

core::Result<void> fill_random(std::span<std::uint8_t> out) {
  if (!random_bytes(out)) return fail(Errc::crypto, "fuente aleatoria no disponible");
  return {};
}

core::Result<Key32> x25519_public_key(const Key32& private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  if (!key) return fail(Errc::crypto, "clave privada X25519 no válida");
  Key32 pub{};
  // Goes in as the room in pub and comes back as the bytes written, which is why it is compared
  // with 32 afterwards.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32)
    return fail(Errc::crypto, "no se pudo calcular la clave pública X25519");
  return pub;
}

// The Diffie-Hellman exchange: our private key with their public key gives the same 32 bytes as
// the reverse on the other side. The result is secret, and the caller wipes it, as mix_dh does.
core::Result<Key32> x25519(const Key32& private_key, const Key32& peer_public) {
  Pkey ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!ours || !theirs) return fail(Errc::crypto, "clave X25519 no válida");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours.get(), nullptr);
  Key32 shared{};
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result, which is what a low-order peer key gives.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs.get()) == 1 &&
            EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == 32;
  // Freed before ok is looked at, so success and failure share one release. Freeing a null context
  // does nothing.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return fail(Errc::crypto, "intercambio X25519 rechazado (clave remota no válida)");
  return shared;
}

// The salt is the HMAC key and the input secret is the message, not the other way round. The
// result is the prk that hkdf_sha256_expand takes.
Key32 hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  // An empty salt is HashLen zero bytes; HMAC pads a short key with zeros, so both are the same.
  return hmac(EVP_sha256(), salt, ikm);
}

// Stretches prk to length bytes by chaining HMACs, each over the previous block, info and a
// counter. A length of 42 takes two rounds: 32 bytes from the first and 10 from the second. A
// length of 0 gives an empty result.
core::Result<Bytes> hkdf_sha256_expand(const Key32& prk, ByteView info, std::size_t length) {
  // The counter is a single byte starting at 1, so 255 blocks, or 8160 bytes, is the most it can
  // number without repeating.
  if (length > 255 * 32) return fail(Errc::invalid, "HKDF: longitud de salida excesiva");
  Bytes out;
  Bytes block;
  Key32 previous{};
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    block.clear();
    // The first block has no predecessor, so the zeros in previous must stay out of it.
    if (counter > 1) block.insert(block.end(), previous.begin(), previous.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    previous = hmac(EVP_sha256(), prk, block);
    std::size_t take = std::min<std::size_t>(32, length - out.size());
    out.insert(out.end(), previous.begin(), previous.begin() + take);
  }
  wipe(previous);
  wipe(block);
  return out;
}

// CipherState

// The context is keyed once for one direction; each message after that only sets its nonce.
// A state used both ways (the handshake's) keys it again when the direction changes.
struct CipherState::Ctx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int direction = -1;  // 1 sealing, 0 opening, -1 not keyed
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }

  // Readies the context for one message. The key is loaded only when the direction differs from
  // the last one. As the key is otherwise kept, a Ctx must not outlive the key_ it was started
  // with.
  bool start(const Key32& key, const std::uint8_t* iv, int sealing) {
    if (ctx == nullptr) return false;
    // Null cipher and key tell OpenSSL to keep what is loaded and change only the nonce.
    if (direction == sealing) return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, sealing) == 1;
    // Cleared first, so a failed init leaves the context marked as not keyed and the next call
    // loads the key again.
    direction = -1;
    if (EVP_CipherInit_ex(ctx, chacha20_poly1305(), nullptr, key.data(), iv, sealing) != 1) return false;
    direction = sealing;
    return true;
  }
};

CipherState::CipherState() = default;
CipherState::CipherState(const Key32& key) : key_(key), has_key_(true) {}
// The context moves along with the key it was loaded with. The source is wiped and left without a
// key, so it cannot go on using the same key and nonce.
CipherState::CipherState(CipherState&& other) noexcept
    : key_(other.key_), has_key_(other.has_key_), nonce_(other.nonce_), ctx_(std::move(other.ctx_)) {
  wipe(other.key_);
  other.has_key_ = false;
  other.nonce_ = 0;
}
CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    has_key_ = other.has_key_;
    nonce_ = other.nonce_;
    // Replaces the old context even when other has none yet. Keeping it would go on sealing with
    // the previous key, because Ctx::start skips loading when the direction is unchanged. mix_key
    // relies on this.
    ctx_ = std::move(other.ctx_);
    wipe(other.key_);
    other.has_key_ = false;
    other.nonce_ = 0;
  }
  return *this;
}
CipherState::~CipherState() { wipe(key_); }

namespace {

// 32 zero bits, then the nonce as 64-bit little-endian.
std::array<std::uint8_t, 12> chacha_nonce(std::uint64_t n) {
  // The first four bytes stay zero and the counter fills bytes 4 to 11. For n = 1, byte 4 is 1 and
  // the other eleven are 0.
  std::array<std::uint8_t, 12> iv{};
  core::put_le64(iv.data() + 4, n);
  return iv;
}

}  // namespace

// out has room for the plaintext and the tag.
core::Result<void> CipherState::seal(ByteView ad, ByteView plaintext, std::uint8_t* out) {
  // The highest value, 2^64 - 1, is never used for a message. Stopping there also keeps ++nonce_
  // from wrapping to 0 and repeating nonces under the same key.
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return fail(Errc::crypto, "nonce agotado");
  // OpenSSL takes lengths as int. The tag size is subtracted from the limit rather than added to
  // the length, so the check itself cannot overflow.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - noise_tag_size ||
      ad.size() > static_cast<std::size_t>(INT_MAX))
    return fail(Errc::invalid, "mensaje demasiado largo");
  if (!ctx_) ctx_ = std::make_unique<Ctx>();
  auto iv = chacha_nonce(nonce_);
  EVP_CIPHER_CTX* c = ctx_->ctx;
  int len = 0;
  bool ok = ctx_->start(key_, iv.data(), 1);
  // A null output buffer marks the bytes as associated data: authenticated but not encrypted. They
  // must go in before the plaintext.
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && !plaintext.empty())
    ok = EVP_CipherUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  // ChaCha20 is a stream cipher, so the text is already complete and this adds no bytes. It
  // finishes the tag, which can be fetched only afterwards.
  if (ok) ok = EVP_CipherFinal_ex(c, out + plaintext.size(), &len) == 1;
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(noise_tag_size), out + plaintext.size()) == 1;
  if (!ok) {
    // The context may have stopped halfway, so the next message loads the key afresh.
    ctx_->direction = -1;
    return fail(Errc::crypto, "ChaChaPoly no disponible");
  }
  // Advances only after success, in step with open on the other side: the n-th message sealed must
  // be the n-th one opened.
  ++nonce_;
  return {};
}

// out has room for the ciphertext less its tag; wiped when the tag is wrong.
core::Result<void> CipherState::open(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  if (nonce_ == std::numeric_limits<std::uint64_t>::max()) return fail(Errc::crypto, "nonce agotado");
  // Must come before body is computed, since a shorter message would make that unsigned
  // subtraction wrap.
  if (ciphertext.size() < noise_tag_size) return fail(Errc::invalid, "descifrado falló: mensaje corto");
  if (ciphertext.size() > static_cast<std::size_t>(INT_MAX) || ad.size() > static_cast<std::size_t>(INT_MAX))
    return fail(Errc::invalid, "mensaje demasiado largo");
  if (!ctx_) ctx_ = std::make_unique<Ctx>();
  std::size_t body = ciphertext.size() - noise_tag_size;
  std::array<std::uint8_t, noise_tag_size> tag{};
  std::memcpy(tag.data(), ciphertext.data() + body, noise_tag_size);
  auto iv = chacha_nonce(nonce_);
  EVP_CIPHER_CTX* c = ctx_->ctx;
  int len = 0;
  // Gives EVP_CipherFinal_ex a real buffer even when body is 0 and out may be null. No plaintext
  // lands here.
  std::uint8_t scratch[16];
  bool ok = ctx_->start(key_, iv.data(), 0);
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && body > 0) ok = EVP_CipherUpdate(c, out, &len, ciphertext.data(), static_cast<int>(body)) == 1;
  // The expected tag has to be set before the final call, which is where it is compared. Until
  // that succeeds, the bytes in out are not authenticated.
  if (ok) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(noise_tag_size), tag.data()) == 1;
  if (ok) ok = EVP_CipherFinal_ex(c, scratch, &len) == 1;
  if (!ok) {
    ctx_->direction = -1;
    wipe(std::span(out, body));
    return fail(Errc::invalid, "descifrado falló");
  }
  // A message that fails leaves the nonce as it was, so the genuine message with that number can
  // still be opened.
  ++nonce_;
  return {};
}

// Appends to out, keeping what is there. Without a key it copies the plaintext as it is, with no
// tag, which is how the first XX message carries its payload. On failure out returns to its former
// length.
core::Result<void> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!has_key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - noise_tag_size)
    return fail(Errc::invalid, "mensaje demasiado largo");
  std::size_t start = out.size();
  out.resize(start + plaintext.size() + noise_tag_size);
  auto sealed = seal(ad, plaintext, out.data() + start);
  if (!sealed) out.resize(start);
  return sealed;
}

// The counterpart of encrypt_with_ad: appends the plaintext, or copies the input unchanged while
// there is no key. On failure nothing stays appended.
core::Result<void> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext, Bytes& out) {
  if (!has_key_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return {};
  }
  if (ciphertext.size() < noise_tag_size) return fail(Errc::invalid, "descifrado falló: mensaje corto");
  std::size_t start = out.size();
  out.resize(start + ciphertext.size() - noise_tag_size);
  auto opened = open(ad, ciphertext, out.data() + start);
  if (!opened) out.resize(start);
  return opened;
}

// Seals into a buffer the caller owns. Unlike encrypt_with_ad, a missing key is an error here, so
// nothing passes through unencrypted.
core::Result<void> CipherState::encrypt_into(ByteView ad, ByteView plaintext, std::span<std::uint8_t> out) {
  if (!has_key_) return fail(Errc::crypto, "sin clave");
  // seal writes through a bare pointer and cannot check the room, so the size must match exactly:
  // 100 bytes of plaintext need 100 + noise_tag_size.
  if (out.size() != plaintext.size() + noise_tag_size) return fail(Errc::invalid, "espacio del mensaje equivocado");
  return seal(ad, plaintext, out.data());
}

core::Result<void> CipherState::decrypt_into(ByteView ad, ByteView ciphertext, std::span<std::uint8_t> out) {
  if (!has_key_) return fail(Errc::crypto, "sin clave");
  if (ciphertext.size() < noise_tag_size) return fail(Errc::invalid, "descifrado falló: mensaje corto");
  // Exact again, because open writes, and on failure wipes, the whole body through a bare pointer.
  if (out.size() != ciphertext.size() - noise_tag_size) return fail(Errc::invalid, "espacio del mensaje equivocado");
  return open(ad, ciphertext, out.data());
}

// Protocol names

core::Result<NoisePattern> parse_noise_protocol(std::string_view name) {
  // Compares against the names noise_protocol_name gives, so both directions stay in agreement.
  // The match is exact, including case.
  if (name == noise_protocol_name(NoisePattern::XX)) return NoisePattern::XX;
  if (name == noise_protocol_name(NoisePattern::XXpsk3)) return NoisePattern::XXpsk3;
  return fail(Errc::invalid, fmt::format("protocolo Noise no admitido: {}", name));
}

std::string_view noise_protocol_name(NoisePattern pattern) {
  return pattern == NoisePattern::XX ? "Noise_XX_25519_ChaChaPoly_BLAKE2s" : "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";
}

// HandshakeState

struct HandshakeState::State {
  NoisePattern pattern = NoisePattern::XX;
  bool initiator = true;
  // SymmetricState
  CipherState cipher;
  // Chaining key: every mix_key and mix_key_and_hash replaces it, and split derives the transport
  // keys from its last value.
  Key32 ck{};
  // Running hash of the transcript. It is also the associated data of each handshake encryption,
  // so sides that saw different bytes fail to decrypt.
  Key32 h{};
  // Keys
  Key32 s_priv{};
  Key32 s_pub{};
  std::optional<Key32> e_priv;
  std::optional<Key32> e_pub;
  // The remote static and ephemeral keys, empty until a message that carries them has been read.
  std::optional<Key32> rs;
  std::optional<Key32> re;
  std::optional<Key32> psk;
  RandomSource random;
  // Index of the next message in the pattern, counting those written and read alike. Its parity
  // tells whose turn it is.
  std::size_t next_message = 0;
  // Set while a message is being worked on and left set if that fails, because ck, h and cipher
  // may already have moved on and cannot be rolled back.
  bool failed = false;

  // cipher wipes its own key in its destructor.
  ~State() {
    wipe(ck);
    wipe(s_priv);
    if (e_priv) wipe(*e_priv);
    if (psk) wipe(*psk);
  }

  bool psk_mode() const { return pattern == NoisePattern::XXpsk3; }

  void mix_hash(ByteView data) { h = hash2(h, data); }

  // Folds a secret into ck and starts a new CipherState under the second output, dropping the old
  // key and its context.
  void mix_key(ByteView ikm) {
    auto out = noise_hkdf(ck, ikm, 2);
    ck = out[0];
    cipher = CipherState(out[1]);
    for (auto& k : out) wipe(k);
  }

  // For the pre-shared key: the extra middle output goes into h, so the transcript depends on it
  // too, and the third keys the cipher.
  void mix_key_and_hash(ByteView ikm) {
    auto out = noise_hkdf(ck, ikm, 3);
    ck = out[0];
    mix_hash(out[1]);
    cipher = CipherState(out[2]);
    for (auto& k : out) wipe(k);
  }

  core::Result<void> encrypt_and_hash(ByteView plaintext, Bytes& out) {
    // out may already hold earlier parts of the message, which were hashed in their turn. Only
    // what is appended from here on is mixed in.
    std::size_t start = out.size();
    if (auto r = cipher.encrypt_with_ad(h, plaintext, out); !r) return r;
    // The ciphertext is hashed, not the plaintext, since those are the bytes both sides share. h
    // changes only after it has served as associated data.
    mix_hash(ByteView(out).subspan(start));
    return {};
  }

  core::Result<void> decrypt_and_hash(ByteView ciphertext, Bytes& out) {
    if (auto r = cipher.decrypt_with_ad(h, ciphertext, out); !r) return r;
    mix_hash(ciphertext);
    return {};
  }

  core::Result<void> mix_dh(const std::optional<Key32>& priv, const std::optional<Key32>& pub) {
    if (!priv || !pub) return fail(Errc::invalid, "falta una clave para el intercambio");
    auto shared = x25519(*priv, *pub);
    if (!shared) return std::unexpected(std::move(shared.error()));
    mix_key(*shared);
    wipe(*shared);
    return {};
  }

  // The "es"/"se" tokens name (initiator key, responder key).
  core::Result<void> mix_token(Token token) {
    switch (token) {
      case Token::EE: return mix_dh(e_priv, re);
      // Both sides reach the same secret from opposite halves: the initiator uses its ephemeral
      // private key with the remote static, the responder its static private key with the remote
      // ephemeral.
      case Token::ES: return initiator ? mix_dh(e_priv, rs) : mix_dh(s_priv, re);
      case Token::SE: return initiator ? mix_dh(s_priv, re) : mix_dh(e_priv, rs);
      // psk is set here, since the token occurs only in XXpsk3 and create refuses that pattern
      // without a key.
      case Token::PSK: mix_key_and_hash(*psk); return {};
      default: return {};
    }
  }

  core::Result<void> check_turn(bool writing) {
    if (failed) return fail(Errc::invalid, "handshake inutilizable tras un error");
    const auto& patterns = message_patterns(pattern);
    if (next_message >= patterns.size()) return fail(Errc::invalid, "el handshake ya terminó");
    bool initiator_turn = next_message % 2 == 0;
    // The left side says whether it is this side's turn to write. At message 1 the responder has
    // false == false, so it may write and may not read. A refusal here changes nothing, so the
    // handshake can go on.
    if ((initiator_turn == initiator) != writing)
      return fail(Errc::invalid, writing ? "no es nuestro turno de escribir" : "no es nuestro turno de leer");
    return {};
  }
};

HandshakeState::HandshakeState(std::unique_ptr<State> state) : state_(std::move(state)) {}
HandshakeState::HandshakeState(HandshakeState&&) noexcept = default;
HandshakeState& HandshakeState::operator=(HandshakeState&&) noexcept = default;
HandshakeState::~HandshakeState() = default;

core::Result<HandshakeState> HandshakeState::create(const NoiseConfig& config) {
  // Done before any hashing, because hash2 and hmac use the fetched digest without checking it.
  if (!blake2s() || !chacha20_poly1305()) return fail(Errc::unavailable, "OpenSSL sin BLAKE2s-256 o ChaCha20-Poly1305");
  bool wants_psk = config.pattern == NoisePattern::XXpsk3;
  // The pre-shared key and the pattern must agree both ways, so a key given for XX is refused
  // rather than silently ignored.
  if (wants_psk && !config.psk) return fail(Errc::invalid, "falta la clave precompartida");
  if (!wants_psk && config.psk) return fail(Errc::invalid, "clave precompartida sin modificador psk");
  if (!config.random) return fail(Errc::invalid, "sin fuente aleatoria para la clave efímera");

  auto state = std::make_unique<State>();
  state->pattern = config.pattern;
  state->initiator = config.initiator;
  state->s_priv = config.static_private;
  auto pub = x25519_public_key(config.static_private);
  if (!pub) return std::unexpected(std::move(pub.error()));
  state->s_pub = *pub;
  state->psk = config.psk;
  state->random = config.random;

  // InitializeSymmetric: a name longer than HASHLEN is hashed, a shorter one zero-padded.
  std::string_view name = noise_protocol_name(config.pattern);
  // Both names supported now are longer than 32 bytes (33 and 37), so they take the hashing
  // branch.
  if (name.size() <= 32) {
    std::memcpy(state->h.data(), name.data(), name.size());
  } else {
    state->h = hash2(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), {});
  }
  // Copied before the prologue is mixed in, so the prologue affects h but not ck. It is mixed even
  // when empty, and both sides must give the same one.
  state->ck = state->h;
  state->mix_hash(config.prologue);
  return HandshakeState(std::move(state));
}

// Builds the next message: the pattern's tokens in order, then the payload. With an empty payload
// the first message is 32 bytes under XX and 32 + noise_tag_size under XXpsk3, where the cipher is
// already keyed.
core::Result<Bytes> HandshakeState::write_message(ByteView payload) {
  State& st = *state_;
  if (auto r = st.check_turn(true); !r) return std::unexpected(std::move(r.error()));
  st.failed = true;  // cleared on success
  Bytes out;
  for (Token token : message_patterns(st.pattern)[st.next_message].tokens) {
    if (token == Token::E) {
      Key32 e_priv{};
      // A new ephemeral key for each handshake, from the configured source.
      if (auto r = st.random(e_priv); !r) return std::unexpected(std::move(r.error()));
      auto e_pub = x25519_public_key(e_priv);
      if (!e_pub) return std::unexpected(std::move(e_pub.error()));
      st.e_priv = e_priv;
      st.e_pub = *e_pub;
      wipe(e_priv);
      out.insert(out.end(), e_pub->begin(), e_pub->end());
      st.mix_hash(*e_pub);
      // With a pre-shared key the ephemeral is mixed into the keys as well as the hash.
      // read_message does the same at the same point, or the two sides would part here.
      if (st.psk_mode()) st.mix_key(*e_pub);
    } else if (token == Token::S) {
      if (auto r = st.encrypt_and_hash(st.s_pub, out); !r) return std::unexpected(std::move(r.error()));
    } else if (auto r = st.mix_token(token); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // Runs even for an empty payload: once there is a key, its tag lets the reader verify everything
  // hashed so far.
  if (auto r = st.encrypt_and_hash(payload, out); !r) return std::unexpected(std::move(r.error()));
  // Checked after the state has advanced, so a message that is too long ends the handshake: failed
  // stays set.
  if (out.size() > noise_max_message) return fail(Errc::invalid, "mensaje Noise de más de 65535 bytes");
  ++st.next_message;
  st.failed = false;
  return out;
}

// Mirrors write_message token by token, so the two must change together. An error after failed is
// set makes the handshake unusable, while a wrong turn or an oversized message is refused before
// anything changes.
core::Result<Bytes> HandshakeState::read_message(ByteView message) {
  State& st = *state_;
  if (auto r = st.check_turn(false); !r) return std::unexpected(std::move(r.error()));
  if (message.size() > noise_max_message) return fail(Errc::invalid, "mensaje Noise de más de 65535 bytes");
  st.failed = true;  // cleared on success
  std::size_t pos = 0;
  auto take = [&](std::size_t n) -> std::optional<ByteView> {
    // pos never exceeds the message size, so the subtraction cannot wrap.
    if (message.size() - pos < n) return std::nullopt;
    ByteView part = message.subspan(pos, n);
    pos += n;
    return part;
  };
  for (Token token : message_patterns(st.pattern)[st.next_message].tokens) {
    if (token == Token::E) {
      auto part = take(32);
      if (!part) return fail(Errc::invalid, "mensaje corto: falta la efímera remota");
      Key32 re{};
      std::memcpy(re.data(), part->data(), 32);
      st.re = re;
      st.mix_hash(re);
      if (st.psk_mode()) st.mix_key(re);
    } else if (token == Token::S) {
      // The static key carries a tag once the cipher is keyed. In both patterns EE comes before
      // the first S, so 32 + noise_tag_size is what gets taken.
      auto part = take(st.cipher.has_key() ? 32 + noise_tag_size : 32);
      if (!part) return fail(Errc::invalid, "mensaje corto: falta la estática remota");
      Bytes plain;
      if (auto r = st.decrypt_and_hash(*part, plain); !r)
        return fail(Errc::invalid, "descifrado de la estática remota falló");
      Key32 rs{};
      std::memcpy(rs.data(), plain.data(), 32);
      st.rs = rs;
    } else if (auto r = st.mix_token(token); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  Bytes payload;
  // Everything left after the tokens is payload, so there is no separate check for trailing bytes.
  if (auto r = st.decrypt_and_hash(message.subspan(pos), payload); !r)
    return fail(Errc::invalid, "descifrado de la carga falló");
  ++st.next_message;
  st.failed = false;
  return payload;
}

// Counts completed messages only. split also looks at failed.
bool HandshakeState::is_finished() const { return state_->next_message >= message_patterns(state_->pattern).size(); }

// Empty until the peer's S token has been read: in message 1 (counting from 0) for the initiator,
// in message 2 for the responder.
std::optional<Key32> HandshakeState::remote_static() const { return state_->rs; }

// A reference into the state: it changes with each message and lasts no longer than this object.
const Key32& HandshakeState::handshake_hash() const { return state_->h; }

// Derives one key per direction from the final ck with an empty input.
core::Result<NoiseTransport> HandshakeState::split() {
  State& st = *state_;
  if (st.failed || !is_finished()) return fail(Errc::invalid, "el handshake no ha terminado");
  auto keys = noise_hkdf(st.ck, {}, 2);
  NoiseTransport transport;
  // The first key is for initiator to responder, the second for the way back, so one side's send
  // key is the other's receive key.
  transport.send = CipherState(st.initiator ? keys[0] : keys[1]);
  transport.receive = CipherState(st.initiator ? keys[1] : keys[0]);
  transport.handshake_hash = st.h;
  for (auto& k : keys) wipe(k);
  return transport;
}

}  // namespace larkspool::core
