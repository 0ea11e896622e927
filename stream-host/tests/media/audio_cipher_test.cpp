#include "stream-host/media/audio_cipher.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "testkit/gamestream/audio_opening.h"

namespace larkspool::stream_host {
namespace {

AudioKey key_of(std::uint32_t key_id) {
  return AudioKey{{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F},
                  key_id};
}

Bytes sealed_test_payload(std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(len);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::optional<Bytes> open_with_iv_word(const AudioKey& key, std::uint32_t iv_word, ByteView sealed) {
  return testkit::open_audio_payload(key.key, iv_word, sealed);
}

TEST(AudioCipher, AClientOpensEveryPacketWithTheKeyIdPlusItsSequence) {
  struct Case {
    std::uint32_t key_id;
    std::uint16_t sequence;
    std::size_t len;
    std::uint32_t iv_word;
  };
  const Case cases[] = {
      {0, 0, 120, 0},
      {1234, 5, 15, 1239},
      {1234, 5, 16, 1239},                    // a whole block still gets a block of padding
      {0x00FF0001, 65535, 1275, 0x01000000},  // the carry crosses a byte of the word
      {0xFFFFFFF0, 0x20, 1, 0x10},            // the sum wraps modulo 2^32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key_id << " + " << c.sequence << ", " << c.len << " bytes");
    auto cipher = AudioCipher::create(key_of(c.key_id));
    ASSERT_TRUE(cipher.has_value());
    const Bytes plain = sealed_test_payload(c.len, c.sequence);
    auto sealed = cipher->seal(c.sequence, plain);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), (c.len / 16 + 1) * 16);
    EXPECT_EQ(sealed->size(), sealed_audio_size(c.len));
    EXPECT_EQ(open_with_iv_word(key_of(c.key_id), c.iv_word, *sealed), plain);
    // Under a neighbouring sequence's IV the first block comes out wrong.
    auto other = open_with_iv_word(key_of(c.key_id), c.iv_word + 1, *sealed);
    EXPECT_TRUE(!other || *other != plain);
  }
}

TEST(AudioCipher, EachPacketStandsAlone) {
  // The same payload twice under one sequence seals alike (no chaining from packet to packet),
  // and under two sequences differently.
  auto cipher = AudioCipher::create(key_of(7));
  ASSERT_TRUE(cipher.has_value());
  const Bytes plain = sealed_test_payload(80, 1);
  auto first = cipher->seal(3, plain);
  auto again = cipher->seal(3, plain);
  auto next = cipher->seal(4, plain);
  ASSERT_TRUE(first && again && next);
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *next);
  EXPECT_EQ(audio_iv(7, 4), (std::array<std::uint8_t, 16>{0, 0, 0, 11}));
}

}  // namespace
}  // namespace larkspool::stream_host
