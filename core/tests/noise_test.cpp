// Noise framework: the public known-answer vectors byte for byte, and the refusals around them.
#include "core/noise/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace larkspool::core {
namespace {

// Reads two digits per byte, so "0aff" gives 0x0a, 0xff. The i + 1 bound drops an odd last digit
// and handles an empty text without wrapping below zero.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes lower-case digits, high half first: 0xe6 becomes "e6". The tests compare these texts
// directly, so the expected hex has to be lower case too.
std::string to_hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The text must hold at most 64 digits, the 32 bytes of a key. Fewer fill the front and leave the
// rest zero.
Key32 key_from_hex(std::string_view hex) {
  Bytes bytes = from_hex(hex);
  Key32 key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// A fixed key from one byte, so that two states, or a key and its later check, can be given the
// same one by number.
Key32 key_filled(std::uint8_t value) {
  Key32 key{};
  key.fill(value);
  return key;
}

// Both ends get the same prologue because Noise hashes it into the handshake, and a difference
// would make the first authenticated message fail. The random source stays as NoiseConfig sets it,
// so ephemeral keys differ from run to run unless a test replaces it.
NoiseConfig config_for(NoisePattern pattern, bool initiator, std::uint8_t static_seed,
                       std::optional<Key32> psk = std::nullopt) {
  NoiseConfig config;
  config.pattern = pattern;
  config.initiator = initiator;
  config.prologue = {'p', 'r', 'o'};
  config.static_private = key_filled(static_seed);
  config.psk = psk;
  return config;
}

struct Pair {
  HandshakeState initiator;
  HandshakeState responder;
};

// The initiator's static key is filled with 1 and the responder's with 2; the remote_static checks
// rely on these seeds. The psks are separate so that a test can give the ends different ones.
Pair make_pair(NoisePattern pattern, std::optional<Key32> init_psk = std::nullopt,
               std::optional<Key32> resp_psk = std::nullopt) {
  auto i = HandshakeState::create(config_for(pattern, true, 1, init_psk));
  auto r = HandshakeState::create(config_for(pattern, false, 2, resp_psk));
  EXPECT_TRUE(i.has_value());
  EXPECT_TRUE(r.has_value());
  return Pair{std::move(*i), std::move(*r)};
}

TEST(NoiseVectors, ReproduceEveryCiphertextAndTheHandshakeHash) {
  std::ifstream file(NOISE_VECTORS_FILE);
  ASSERT_TRUE(file) << NOISE_VECTORS_FILE;
  auto doc = nlohmann::json::parse(file);
  // Fixed counts here and for the messages keep a shortened file from passing with less compared.
  ASSERT_EQ(doc["vectors"].size(), 2u);

  for (const auto& v : doc["vectors"]) {
    std::string name = v["protocol_name"];
    SCOPED_TRACE(name);
    auto pattern = parse_noise_protocol(name);
    ASSERT_TRUE(pattern.has_value());

    // Builds one end from the vector's fields, picking the init_ or resp_ set by role.
    auto side = [&](bool initiator) {
      const char* p = initiator ? "init_" : "resp_";
      NoiseConfig config;
      config.pattern = *pattern;
      config.initiator = initiator;
      config.prologue = from_hex(v[std::string(p) + "prologue"].get<std::string>());
      config.static_private = key_from_hex(v[std::string(p) + "static"].get<std::string>());
      // The vector's ephemeral key in place of random bytes.
      config.random = [ephemeral = key_from_hex(v[std::string(p) + "ephemeral"].get<std::string>())](
                          std::span<std::uint8_t> out) -> Result<void> {
        // Refusing any other size makes the handshake fail if it asks for something other than one
        // 32-byte key.
        if (out.size() != ephemeral.size()) return fail(Errc::invalid, "not an ephemeral key");
        std::copy(ephemeral.begin(), ephemeral.end(), out.begin());
        return {};
      };
      if (v.contains(std::string(p) + "psks"))
        config.psk = key_from_hex(v[std::string(p) + "psks"][0].get<std::string>());
      auto hs = HandshakeState::create(config);
      EXPECT_TRUE(hs.has_value()) << (hs ? "" : hs.error().detail);
      return std::move(*hs);
    };
    HandshakeState init = side(true);
    HandshakeState resp = side(false);
    std::optional<NoiseTransport> init_t, resp_t;

    const auto& messages = v["messages"];
    ASSERT_EQ(messages.size(), 6u);
    // Even messages come from the initiator, odd ones from the responder. XX takes three messages,
    // so 0 to 2 are the handshake and 3 to 5 travel over the split transport, starting with the
    // responder.
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(i);
      bool from_initiator = i % 2 == 0;
      Bytes payload = from_hex(messages[i]["payload"].get<std::string>());
      std::string want = messages[i]["ciphertext"];
      Bytes got_plain;
      if (!init.is_finished()) {
        HandshakeState& writer = from_initiator ? init : resp;
        HandshakeState& reader = from_initiator ? resp : init;
        auto sent = writer.write_message(payload);
        ASSERT_TRUE(sent.has_value()) << sent.error().detail;
        EXPECT_EQ(to_hex(*sent), want);
        // The reader gets the bytes just written, whose hex was compared with the vector, so one
        // pass checks writing and reading.
        auto read = reader.read_message(*sent);
        ASSERT_TRUE(read.has_value()) << read.error().detail;
        got_plain = *read;
        // The initiator finishes by writing message 2, but this is reached after the responder has
        // read it, so both ends can be split.
        if (init.is_finished()) {
          ASSERT_TRUE(resp.is_finished());
          auto a = init.split();
          auto b = resp.split();
          ASSERT_TRUE(a && b);
          init_t = std::move(*a);
          resp_t = std::move(*b);
        }
      } else {
        // One end's send state pairs with the other's receive state. Each direction counts its own
        // nonces from 0, so messages 3, 4 and 5 use nonces 0, 0 and 1, and taking the wrong state
        // would change the ciphertext.
        CipherState& send = from_initiator ? init_t->send : resp_t->send;
        CipherState& receive = from_initiator ? resp_t->receive : init_t->receive;
        Bytes sent;
        ASSERT_TRUE(send.encrypt_with_ad({}, payload, sent).has_value());
        EXPECT_EQ(to_hex(sent), want);
        ASSERT_TRUE(receive.decrypt_with_ad({}, sent, got_plain).has_value());
      }
      EXPECT_EQ(got_plain, payload);
    }
    std::string hash = v["handshake_hash"];
    EXPECT_EQ(to_hex(init_t->handshake_hash), hash);
    EXPECT_EQ(to_hex(resp_t->handshake_hash), hash);
    // The handshake state must still give its hash after the split.
    EXPECT_EQ(to_hex(init.handshake_hash()), hash);
  }
}

// In XX the responder's static key travels in message 2 and the initiator's in message 3, so each
// check follows the read that delivers the key. The expected values are the public halves of the
// keys filled with 2 and 1.
TEST(NoiseHandshake, RemoteStaticsAreLearnedAndRandomEphemeralsAgree) {
  for (auto pattern : {NoisePattern::XX, NoisePattern::XXpsk3}) {
    SCOPED_TRACE(std::string(noise_protocol_name(pattern)));
    std::optional<Key32> psk;
    if (pattern == NoisePattern::XXpsk3) psk = key_filled(9);
    Pair p = make_pair(pattern, psk, psk);
    auto m1 = p.initiator.write_message({});
    ASSERT_TRUE(m1 && p.responder.read_message(*m1));
    auto m2 = p.responder.write_message({});
    ASSERT_TRUE(m2 && p.initiator.read_message(*m2));
    EXPECT_EQ(p.initiator.remote_static(), *x25519_public_key(key_filled(2)));
    auto m3 = p.initiator.write_message({});
    ASSERT_TRUE(m3 && p.responder.read_message(*m3));
    EXPECT_EQ(p.responder.remote_static(), *x25519_public_key(key_filled(1)));
    EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
  }
}

// The psk3 pattern mixes the psk in at the end of message 3. Messages 1 and 2 therefore pass with
// different psks, and the initiator writes message 3 without noticing; the responder is the first
// to fail, even on an empty payload, since that still carries a tag.
TEST(NoiseHandshake, DifferentPsksFailAtTheResponderOnMessageThree) {
  Pair p = make_pair(NoisePattern::XXpsk3, key_filled(1), key_filled(2));
  auto m1 = p.initiator.write_message({});
  ASSERT_TRUE(m1 && p.responder.read_message(*m1));
  auto m2 = p.responder.write_message({});
  ASSERT_TRUE(m2 && p.initiator.read_message(*m2));
  auto m3 = p.initiator.write_message({});
  ASSERT_TRUE(m3.has_value());
  auto read = p.responder.read_message(*m3);
  ASSERT_FALSE(read.has_value());
  // A failed state stays failed.
  EXPECT_FALSE(p.responder.read_message(*m3).has_value());
  EXPECT_FALSE(p.responder.split().has_value());
}

TEST(NoiseHandshake, RefusesMisuse) {
  Pair p = make_pair(NoisePattern::XX);
  EXPECT_FALSE(p.responder.write_message({}).has_value());  // initiator speaks first
  EXPECT_FALSE(p.initiator.split().has_value());            // not finished

  auto m1 = p.initiator.write_message({});
  ASSERT_TRUE(m1.has_value());
  EXPECT_FALSE(p.initiator.write_message({}).has_value());                      // the responder's turn now
  // The first message begins with the 32-byte ephemeral key, so 31 bytes cannot hold it.
  EXPECT_FALSE(p.responder.read_message(ByteView(*m1).first(31)).has_value());  // short ephemeral

  // A fresh pair, because p's initiator has already spoken and would refuse for its turn, not for
  // the size.
  Pair q = make_pair(NoisePattern::XX);
  Bytes too_big(noise_max_message, 0);
  EXPECT_FALSE(q.initiator.write_message(too_big).has_value());  // 32 + 65535 > 65535
}

// Refused both ways: a psk pattern without a psk, and a psk given to a pattern that has no use for
// one.
TEST(NoiseHandshake, PskMustMatchThePattern) {
  EXPECT_FALSE(HandshakeState::create(config_for(NoisePattern::XXpsk3, true, 1)).has_value());
  EXPECT_FALSE(HandshakeState::create(config_for(NoisePattern::XX, true, 1, key_filled(3))).has_value());
}

// No ephemeral key without random bytes: a handshake without a source never starts, and one whose
// source fails writes nothing and is done.
TEST(NoiseHandshake, WithoutRandomBytesNoEphemeralKey) {
  auto config = config_for(NoisePattern::XX, true, 1);
  config.random = nullptr;
  EXPECT_FALSE(HandshakeState::create(config).has_value());

  // A source that is present but fails passes create, so the error shows at the first write, with
  // the source's own code.
  config.random = [](std::span<std::uint8_t>) -> Result<void> { return fail(Errc::crypto, "no random bytes"); };
  auto hs = HandshakeState::create(config);
  ASSERT_TRUE(hs.has_value());
  auto m1 = hs->write_message({});
  ASSERT_FALSE(m1.has_value());
  EXPECT_EQ(m1.error().code, Errc::crypto);
  EXPECT_FALSE(hs->write_message({}).has_value());
}

// The refused names differ from a good one in the cipher and hash or in the pattern, so each of
// those parts has to count.
TEST(NoiseProtocol, OnlyTheTwoLinkProtocolsParse) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"Noise_XX_25519_ChaChaPoly_BLAKE2s", true},
      {"Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s", true},
      {"Noise_XX_25519_AESGCM_SHA256", false},
      {"Noise_IK_25519_ChaChaPoly_BLAKE2s", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_noise_protocol(c.name).has_value(), c.ok);
  }
}

TEST(CipherState, TamperedCiphertextIsRefusedAndTheNonceStays) {
  CipherState send(key_filled(7));
  CipherState receive(key_filled(7));
  Bytes frame;
  ASSERT_TRUE(send.encrypt_with_ad({}, Bytes{1, 2, 3}, frame));
  Bytes bad = frame;
  // The frame is 3 bytes of ciphertext and a 16-byte tag, so byte 1 lies in the ciphertext.
  bad[1] ^= 0x01;
  Bytes out;
  auto refused = receive.decrypt_with_ad({}, bad, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, core::Errc::invalid);
  EXPECT_TRUE(out.empty());
  // Had the refused frame used up nonce 0, the true frame, sealed at 0, could no longer be opened.
  EXPECT_EQ(receive.nonce(), 0u);
  ASSERT_TRUE(receive.decrypt_with_ad({}, frame, out));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  EXPECT_EQ(receive.nonce(), 1u);

  // One byte less than a tag, so it cannot be a frame even with an empty plaintext.
  Bytes short_frame(15, 0);
  EXPECT_FALSE(receive.decrypt_with_ad({}, short_frame, out).has_value());
}

// One state keyed once seals message after message exactly as a fresh state at each nonce would,
// in either form, and opens them again; a state used both ways (as the handshake's is) keys again
// when the direction turns.
TEST(CipherState, AKeyedStateSealsEachMessageAsAFreshOneWould) {
  const Bytes ad{9, 8, 7};
  // The sizes cover empty, both sides of ChaCha20's 64-byte block, and many blocks. A short
  // message after a long one would show anything left over from it. The index is also the nonce
  // expected for that message.
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 16 * 1024, 1000};
  CipherState sender(key_filled(3)), receiver(key_filled(3)), both_ways(key_filled(3));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    Bytes plain(sizes[i]);
    // The content depends on the index, so a message mistaken for its neighbour would not compare
    // equal.
    for (std::size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<std::uint8_t>(k * 31 + i);
    CipherState fresh(key_filled(3));
    fresh.set_nonce(i);
    Bytes want;
    ASSERT_TRUE(fresh.encrypt_with_ad(i % 2 ? ad : Bytes{}, plain, want));

    // Filled with 0xEE so that bytes left unwritten show up in the comparison.
    Bytes sealed(plain.size() + noise_tag_size, 0xEE);
    ASSERT_TRUE(sender.encrypt_into(i % 2 ? ad : Bytes{}, plain, sealed));
    EXPECT_EQ(sealed, want);
    Bytes opened(plain.size(), 0xEE);
    ASSERT_TRUE(receiver.decrypt_into(i % 2 ? ad : Bytes{}, sealed, opened));
    EXPECT_EQ(opened, plain);

    // Turns: even messages sealed, odd ones opened, on the one state.
    if (i % 2 == 0) {
      // both_ways advances its nonce once per message in either direction, so at message i it
      // stands at i, like the fresh state, with no set_nonce.
      Bytes got;
      ASSERT_TRUE(both_ways.encrypt_with_ad(Bytes{}, plain, got));
      EXPECT_EQ(got, want);
    } else {
      Bytes got;
      ASSERT_TRUE(both_ways.decrypt_with_ad(ad, want, got));
      EXPECT_EQ(got, plain);
    }
  }
}

TEST(CipherState, TheIntoFormsRefuseWrongRoomAndForgeriesAndGoOn) {
  CipherState send(key_filled(7)), receive(key_filled(7));
  const Bytes plain{1, 2, 3, 4};
  // The room must be the plaintext plus the tag exactly: 20 bytes here, and 19 are refused without
  // spending a nonce.
  Bytes small(plain.size() + noise_tag_size - 1);
  EXPECT_FALSE(send.encrypt_into({}, plain, small).has_value());
  EXPECT_EQ(send.nonce(), 0u);
  Bytes sealed(plain.size() + noise_tag_size);
  ASSERT_TRUE(send.encrypt_into({}, plain, sealed));

  Bytes forged = sealed;
  forged.back() ^= 0x80;
  Bytes out(plain.size(), 0xEE);
  EXPECT_FALSE(receive.decrypt_into({}, forged, out).has_value());
  EXPECT_EQ(out, Bytes(plain.size(), 0));  // wiped, never the unchecked plaintext
  EXPECT_EQ(receive.nonce(), 0u);
  // Too much room is refused as well, 5 bytes for a 4-byte plaintext, and the nonce stays at 0 for
  // the good call after it.
  Bytes wrong_room(plain.size() + 1);
  EXPECT_FALSE(receive.decrypt_into({}, sealed, wrong_room).has_value());
  ASSERT_TRUE(receive.decrypt_into({}, sealed, out));
  EXPECT_EQ(out, plain);

  // sealed has the right 20 bytes, so the missing key is what gets refused.
  CipherState keyless;
  EXPECT_FALSE(keyless.encrypt_into({}, plain, sealed).has_value());
}

// Noise reserves nonce 2^64-1. The state starts at 2^64-2, which seals one message; the next would
// need the reserved value and is refused, not wrapped to 0, where nonces would repeat.
TEST(CipherState, TheLastNonceIsReserved) {
  CipherState send(key_filled(7));
  send.set_nonce(std::numeric_limits<std::uint64_t>::max() - 1);
  Bytes out;
  EXPECT_TRUE(send.encrypt_with_ad({}, Bytes{1}, out).has_value());
  EXPECT_FALSE(send.encrypt_with_ad({}, Bytes{1}, out).has_value());
}

TEST(X25519, LowOrderPeerKeyIsRefused) {
  // An all-zero peer key is a low-order point: the shared secret would be zero whatever the
  // private key.
  Key32 zero{};
  EXPECT_FALSE(x25519(key_filled(5), zero).has_value());
  // RFC 7748 section 6.1: Alice's key pair.
  auto pub = x25519_public_key(key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(to_hex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

}  // namespace
}  // namespace larkspool::core
