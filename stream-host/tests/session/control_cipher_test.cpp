// AES-GCM sealing and opening of control frames, and the replay window.
#include "stream-host/session/control/control_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/bytes.h"

namespace larkspool::stream_host {
namespace {

const ControlKey key{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// An independent AES-128-GCM through OpenSSL's one-shot path, as a client would seal.
Bytes client_frame(std::uint32_t sequence, const Bytes& plain, const ControlKey& with = key) {
  auto nonce = control_nonce(sequence, false);
  Bytes frame(24 + plain.size());
  frame[0] = 1;
  frame[2] = static_cast<std::uint8_t>(plain.size() + 20);
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, with.data(), nonce.data());
  if (!plain.empty()) EVP_EncryptUpdate(ctx, frame.data() + 24, &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, frame.data() + 24 + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, frame.data() + 8);
  EVP_CIPHER_CTX_free(ctx);
  return frame;
}

std::optional<Bytes> client_open(const Bytes& frame) {
  std::uint32_t sequence = frame[4] | (frame[5] << 8) | (frame[6] << 16) | (std::uint32_t{frame[7]} << 24);
  auto nonce = control_nonce(sequence, true);
  Bytes plain(frame.size() - 24);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
  if (!plain.empty()) EVP_DecryptUpdate(ctx, plain.data(), &n, frame.data() + 24, static_cast<int>(plain.size()));
  Bytes tag(frame.begin() + 8, frame.begin() + 24);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

ControlCrypto installed(bool required) {
  ControlCrypto crypto;
  EXPECT_TRUE(install_control_cipher(crypto, key, required).has_value());
  return crypto;
}

const Bytes message{0x02, 0x03, 0x00, 0x00};

TEST(ControlSeal, FirstFrameUsesSequenceZeroAndTheHostNonce) {
  auto nonce = control_nonce(0, true);
  EXPECT_EQ(nonce, (GcmKey::Nonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x43}));
  EXPECT_EQ(control_nonce(0x01020304, false), (GcmKey::Nonce{4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0x43, 0x43}));
  auto crypto = installed(true);
  auto frame = control_seal(crypto, message).value();
  ASSERT_EQ(frame.size(), message.size() + 24);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), (Bytes{0x01, 0x00, 24, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(client_open(frame), message);
  auto second = control_seal(crypto, message).value();
  EXPECT_EQ(second[4], 1);
  EXPECT_EQ(client_open(second), message);
}

TEST(ControlSeal, ANewStreamKeepsTheHostCounterGoing) {
  auto crypto = installed(false);
  ASSERT_TRUE(control_seal(crypto, message).has_value());
  ASSERT_TRUE(control_seal(crypto, message).has_value());
  ASSERT_TRUE(install_control_cipher(crypto, key, false).has_value());
  // The same key again: a counter back at 0 would repeat a nonce.
  auto frame = control_seal(crypto, message).value();
  EXPECT_EQ(frame[4], 2);
  EXPECT_EQ(client_open(frame), message);
}

// A key that cannot seal (here one whose cipher state was moved away) gives an error, never a
// frame with a tag nobody computed; the counter still moves on, and the log line comes once.
TEST(ControlSeal, AFailedSealIsAnErrorAndNoFrame) {
  auto crypto = installed(true);
  GcmKey taken = std::move(*crypto.cipher);
  auto failed = control_outgoing(crypto, message);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, core::Errc::crypto);
  EXPECT_EQ(crypto.send_counter, 1u);
  auto line = seal_failure_line(crypto, failed.error());
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "control: no se pudo cifrar un mensaje para el cliente (AES-128-GCM seal: no key); no se envía, "
            "ni los siguientes que fallen igual");
  EXPECT_FALSE(seal_failure_line(crypto, failed.error()).has_value());
  // A buffer shorter than the message is refused before OpenSSL writes past it.
  Bytes small(2);
  std::array<std::uint8_t, 16> tag{};
  EXPECT_FALSE(taken.seal(control_nonce(0, true), message, small, tag).has_value());
  // The same key seals again once it is back; the next frame takes the next sequence.
  crypto.cipher = std::move(taken);
  auto frame = control_outgoing(crypto, message);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)[4], 1);
  EXPECT_EQ(client_open(*frame), message);
}

TEST(ControlOpen, ClientFramesOpenOnceEach) {
  auto crypto = installed(true);
  auto frame = client_frame(7, message);
  EXPECT_EQ(control_open(crypto, frame), message);
  EXPECT_FALSE(control_open(crypto, frame).has_value());
}

TEST(ControlOpen, ReplayWindowTable) {
  // From highest 10: each step's sequence and whether it is accepted.
  const std::pair<std::uint32_t, bool> steps[] = {
      {10, true}, {5, true}, {5, false}, {10, false}, {75, true}, {11, false}, {12, true}, {74, true}, {75, false},
  };
  ReplayWindow window;
  for (const auto& [sequence, accepted] : steps) {
    SCOPED_TRACE(sequence);
    EXPECT_EQ(window.accept(sequence), accepted);
  }
  EXPECT_EQ(window.highest, 75u);
}

TEST(ControlOpen, RejectionsLeaveTheWindowAlone) {
  auto crypto = installed(false);
  auto frame = client_frame(3, message);
  frame[14] ^= 0x01;  // one bit of the tag
  EXPECT_FALSE(control_open(crypto, frame).has_value());
  EXPECT_FALSE(crypto.window.started);
  EXPECT_FALSE(control_open(crypto, client_frame(3, message, ControlKey{})).has_value());
  // A short frame of the encrypted type is refused even when encryption is optional.
  EXPECT_FALSE(control_open(crypto, Bytes{0x01, 0x00, 0x10, 0x00}).has_value());
  EXPECT_EQ(control_open(crypto, client_frame(3, message)), message);
}

TEST(ControlOpen, PlainMessagesDependOnTheClientsAnnouncement) {
  auto optional = installed(false);
  EXPECT_EQ(control_open(optional, message), message);
  auto required = installed(true);
  EXPECT_FALSE(control_open(required, message).has_value());
  ControlCrypto none;  // no stream yet: everything is plain, an encrypted frame included
  auto frame = client_frame(0, message);
  EXPECT_EQ(control_open(none, frame), frame);
}

TEST(ControlOpen, ANewStreamAcceptsTheClientsSequenceFromZeroAgain) {
  auto crypto = installed(true);
  EXPECT_TRUE(control_open(crypto, client_frame(0, message)).has_value());
  EXPECT_TRUE(control_open(crypto, client_frame(1, message)).has_value());
  ASSERT_TRUE(install_control_cipher(crypto, key, true).has_value());
  EXPECT_TRUE(control_open(crypto, client_frame(0, message)).has_value());
}

}  // namespace
}  // namespace larkspool::stream_host
