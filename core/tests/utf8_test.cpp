/*
 * Checks is_valid_utf8 against a table of whole, malformed and cut sequences, then utf8_prefix,
 * which limits a text by characters and not by bytes.
 */
#include "core/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

struct Utf8Case {
  std::string text;
  bool valid;
};

const Utf8Case utf8_cases[] = {
    {"", true},
    {"plain", true},
    {"sí — 🎮", true},
    {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
    {"\xC0\x80", false},                 // overlong NUL
    {"\xE0\x80\x80", false},             // overlong
    {"\xED\xA0\x80", false},             // surrogate
    {"\xF4\x90\x80\x80", false},         // above U+10FFFF
    {"\xF5\x80\x80\x80", false},
    {"\xC3", false},                     // cut short
    {"\xE2\x82", false},
    {"\x80", false},                     // stray continuation
    {"ok\xff", false},
};

TEST(Utf8, Validity) {
  for (const auto& c : utf8_cases) {
    // Printed with escapes, so the trace stays readable for rows that are not UTF-8.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(Utf8, PrefixCountsCharactersNotBytes) {
  EXPECT_EQ(utf8_prefix("ñañaña", 3), "ñañ");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  // The emoji takes four bytes but counts as one character, so the cut falls right before the x.
  EXPECT_EQ(utf8_prefix("🎮x", 1), "🎮");
  EXPECT_EQ(utf8_prefix("a\xff" "b", 2), "a\xff");  // a stray byte counts as one
  EXPECT_EQ(utf8_prefix("abc", 0), "");
}

}  // namespace
}  // namespace larkspool::core
