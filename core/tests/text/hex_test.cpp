/*
 * Checks the hex encoders, the decoder and the digit lookup against fixed texts, then sends every
 * byte value through both encoders and back.
 */
#include "core/text/hex.h"

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

TEST(Hex, TwoDigitsPerByteInEitherCase) {
  EXPECT_EQ(hex_upper(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000FA0FF");
  EXPECT_EQ(hex_upper({}), "");
  EXPECT_EQ(hex_lower(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000fa0ff");
}

TEST(Hex, DecodeTakesEitherCaseAndNothingElse) {
  EXPECT_EQ(hex_decode("0a1B"), (Bytes{0x0A, 0x1B}));
  EXPECT_EQ(hex_decode(""), Bytes{});
  for (const char* bad : {"abc", "zz", "+A", "0x", "0é", " 0a "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hex_decode(bad).has_value());
  }
  Bytes all;
  // The counter is an int so the loop can end: a std::uint8_t would wrap from 255 to 0.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(hex_decode(hex_upper(all)), all);
  EXPECT_EQ(hex_decode(hex_lower(all)), all);
}

TEST(Hex, DigitValues) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // Mostly the characters just outside the digit ranges: '/' and ':' around 0 to 9, '@' and 'G'
  // around A to F.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_FALSE(hex_digit_value(c).has_value());
  }
}

}  // namespace
}  // namespace larkspool::core
