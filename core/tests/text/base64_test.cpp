/*
 * Holds two base64 readings against one table, then sends encoded bytes back through both. The
 * lenient reading skips padding signs and some blanks wherever they stand and takes short endings.
 * The strict one wants whole groups of four with padding only at the end, and refuses empty text.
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
  std::optional<std::string> lenient;  // none: refused
  std::optional<std::string> strict;
};

TEST(Base64, DecodeTable) {
  const auto no = std::nullopt;
  const Base64Case cases[] = {
      {"aGk=", "hi", "hi"},
      {"aGk", "hi", no},  // not a multiple of 4
      {"a G k =", "hi", no},
      {"a\tG\nk\r\f=", "hi", no},
      {"aGk*", no, no},
      {"aG\vk", no, no},
      {"", "", no},
      {"====", "", no},
      {"aGVsbG8=", "hello", "hello"},
      {"aGVsbG8h", "hello!", "hello!"},
      {"=a=G=V=s=b=G=8", "hello", no},
      {"aG=k", "hi", no},  // padding inside
      {"YQ", "a", no},
      {"YQ==", "a", "a"},
      {"A===", std::string(1, '\0'), no},
      {"Y", std::string(1, static_cast<char>(0x60)), no},  // six bits and two zero bits
      {"/+8=", "\xff\xef", "\xff\xef"},
      {"aGk=\xc3\xa9", no, no},
  };
  // Lets rows hold plain strings, while a refusal stays distinct from an empty result.
  auto text_of = [](const std::optional<Bytes>& bytes) {
    return bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(base64_decode_lenient(c.text)), c.lenient);
    EXPECT_EQ(text_of(base64_decode(c.text)), c.strict);
  }
}

TEST(Base64, EncodeLengthsAndPadding) {
  std::vector<std::uint8_t> one{0x41};
  EXPECT_EQ(base64_encode(one), "QQ==");
  std::vector<std::uint8_t> full(16384, 0xAB);
  auto text = base64_encode(full);
  // 16384 bytes are 5461 threes and one byte over: 5462 groups of 4 characters, the last with two
  // padding signs.
  EXPECT_EQ(text.size(), 21848u);
  EXPECT_TRUE(text.ends_with("=="));
  // Covers every remainder by three, so all padding lengths occur.
  for (std::size_t size = 0; size < 70; ++size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto encoded = base64_encode(bytes);
    EXPECT_EQ(base64_decode_lenient(encoded), bytes);
    // The strict reading takes all but the empty text.
    EXPECT_EQ(base64_decode(encoded), size == 0 ? std::nullopt : std::optional<Bytes>(bytes));
  }
}

}  // namespace
}  // namespace larkspool::core
