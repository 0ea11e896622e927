/*
 * Checks the base64 encoder and its two decoders, one lenient and one strict. Tables fix which
 * texts each decoder takes and which it refuses, and round trips over short lengths tie both to
 * the encoder. The decoders part ways over missing padding, white space and empty text, so a
 * change to one must not leak into the other.
 */
#include "core/text/base64.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

struct Base64Case {
  std::string text;
  // Empty means the decoder must refuse the text, which is not the same as an empty string, a
  // successful decoding to no bytes.
  std::optional<std::string> want;
};

TEST(Base64, LenientTable) {
  // "aGk" holds the values 26, 6 and 36, or 011010 000110 100100. The first sixteen bits give 0x68
  // 0x69, "hi", and the two left over are dropped. Padding signs are skipped wherever they stand,
  // as are blanks, tabs, line ends and form feeds, but not a vertical tab.
  const Base64Case cases[] = {
      {"aGk=", "hi"},
      {"aGk", "hi"},
      {"a G k =", "hi"},
      {"a\tG\nk\r\f=", "hi"},
      {"aGk*", std::nullopt},
      {"aG\vk", std::nullopt},
      {"", ""},
      {"====", ""},
      {"aGVsbG8=", "hello"},
      {"=a=G=V=s=b=G=8", "hello"},
      {"YQ", "a"},
      {"Y", std::string(1, static_cast<char>(0x60))},  // six bits and two zero bits
      {"/+8=", "\xff\xef"},
      {"aGk=\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base64_decode_lenient(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) EXPECT_EQ(std::string(got->begin(), got->end()), *c.want);
  }
}

TEST(Base64, EncodeLengthsAndPadding) {
  std::vector<std::uint8_t> one{0x41};
  EXPECT_EQ(base64_encode(one), "QQ==");
  // 16384 bytes are 5461 groups of three and one byte over, so 5462 groups of four characters,
  // 21848 in all, the last padded with two signs.
  std::vector<std::uint8_t> full(16384, 0xAB);
  auto text = base64_encode(full);
  EXPECT_EQ(text.size(), 21848u);
  EXPECT_TRUE(text.ends_with("=="));
  for (std::size_t size = 0; size < 70; ++size) {
    std::vector<std::uint8_t> bytes(size);
    // The cast wraps at 256, so the pattern goes past 0x7F and back: i = 6 gives 233 and i = 7
    // gives 270, stored as 14.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto round = base64_decode_lenient(base64_encode(bytes));
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ(*round, bytes);
  }
}

TEST(Base64, StrictTable) {
  const Base64Case cases[] = {
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"/+8=", "\xff\xef"},
      {"YQ==", "a"},
      {"", std::nullopt},
      {"aGk", std::nullopt},       // not a multiple of 4
      {"aG=k", std::nullopt},      // padding inside
      {"a Gk=", std::nullopt},     // no white space
      {"aGk*", std::nullopt},
      {"A===", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base64_decode(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) EXPECT_EQ(std::string(got->begin(), got->end()), *c.want);
  }
  for (std::size_t size = 0; size < 70; ++size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto round = base64_decode(base64_encode(bytes));
    // Size 0 is the one length that does not come back, since the strict decoder refuses empty
    // text.
    ASSERT_EQ(round.has_value(), size != 0);
    if (round) EXPECT_EQ(*round, bytes);
  }
}

}  // namespace
}  // namespace larkspool::core
