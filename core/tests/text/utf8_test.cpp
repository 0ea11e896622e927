#include "core/text/utf8.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
    {"\xC0\x80", false},          // overlong NUL
    {"\xE0\x80\x80", false},      // overlong
    {"\xED\xA0\x80", false},      // surrogate
    {"\xF4\x90\x80\x80", false},  // above U+10FFFF
    {"\xF5\x80\x80\x80", false},
    {"\xC3", false},  // cut short
    {"\xE2\x82", false},
    {"\x80", false},  // stray continuation
    {"ok\xff", false},
};

TEST(Utf8, Validity) {
  for (const auto& c : utf8_cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(Utf8, PrefixCountsCharactersNotBytes) {
  EXPECT_EQ(utf8_prefix("ñañaña", 3), "ñañ");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_prefix("🎮x", 1), "🎮");
  EXPECT_EQ(utf8_prefix("a\xff"
                        "b",
                        2),
            "a\xff");  // a stray byte counts as one
  EXPECT_EQ(utf8_prefix("abc", 0), "");
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok ñ", "ok ñ"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82", "\uFFFD"},  // a cut sequence is one subpart
      {"\xE2\x82"
       "x",
       "\uFFFD"
       "x"},
      {"\xF0\x9F\x8E", "\uFFFD"},
      {"\xC0\x80", "\uFFFD\uFFFD"},            // C0 starts nothing, 80 stands alone
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate's second byte is out of range
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(utf8_lossy(in), want);
  }
}

TEST(Utf8, DecodeCodePoint) {
  EXPECT_EQ(decode_code_point("A"), (std::pair<char32_t, std::size_t>{U'A', 1}));
  EXPECT_EQ(decode_code_point("ñ"), (std::pair<char32_t, std::size_t>{U'ñ', 2}));
  EXPECT_EQ(decode_code_point("€x"), (std::pair<char32_t, std::size_t>{U'€', 3}));
  EXPECT_EQ(decode_code_point("🎮"), (std::pair<char32_t, std::size_t>{U'🎮', 4}));
  EXPECT_EQ(decode_code_point("\xE2\x82"), (std::pair<char32_t, std::size_t>{0xFFFD, 1}));
  EXPECT_EQ(decode_code_point(""), (std::pair<char32_t, std::size_t>{0xFFFD, 1}));
}

TEST(Utf8, AppendEncodesEachLengthAndDecodesBack) {
  // The last code point below each length boundary and the first above it.
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'\0', std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xED\xA0\x80"},  // a surrogate is written as it is
  };
  for (const auto& [code_point, want] : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(code_point));
    std::string out = "x";
    append_utf8(out, code_point);
    EXPECT_EQ(out, "x" + std::string(want));
    if (code_point != 0xD800) {
      EXPECT_EQ(decode_code_point(want).first, code_point);
    }
  }
}

TEST(Utf8, UnicodeWhiteSpace) {
  // Tab, no-break space, ogham space mark, en quad, line separator, narrow no-break space,
  // medium mathematical space, ideographic space.
  std::string spaces = "\t\u00A0\u1680\u2000\u2028\u202F\u205F\u3000";
  EXPECT_EQ(trim_unicode_space(spaces + "a b" + spaces), "a b");
  EXPECT_EQ(trim_start_unicode_space(" \u0085x "), "x ");
  EXPECT_EQ(trim_end_unicode_space(" x\u2029"), " x");
  EXPECT_EQ(split_unicode_space(spaces + "GET" + spaces + "/x\u200By" + spaces + "RTSP"),
            (std::vector<std::string_view>{"GET", "/x\u200By", "RTSP"}));  // a zero-width space is no space
  EXPECT_EQ(split_unicode_space("a\xFF b"), (std::vector<std::string_view>{"a\xFF", "b"}));
  EXPECT_TRUE(split_unicode_space(spaces).empty());
}

}  // namespace
}  // namespace larkspool::core
