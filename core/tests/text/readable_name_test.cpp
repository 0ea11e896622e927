// Names others choose, as a person reads them and as a log shows them.
#include "core/text/readable_name.h"

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

// Every format character (Cf) of the Unicode Character Database, and the other default-ignorable
// code points, as ranges; and characters beside them that a name may hold.
TEST(HiddenCharacter, EveryFormatAndIgnorableCharacterAndNothingThatShows) {
  const std::pair<char32_t, char32_t> hidden[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
      {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (auto [first, last] : hidden) {
    for (char32_t c = first; c <= last; ++c)
      EXPECT_TRUE(is_hidden_character(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  const char32_t shown[] = {' ',    'a',    '~',     0x00A0,  0x00AC,  0x00AE,  0x00E9,  0x0606, 0x0627,
                            0x115E, 0x1161, 0x200A,  0x2010,  0x2029,  0x2070,  0x3000,  0x3165, 0xFB01,
                            0xFFFC, 0xFFFD, 0x110BE, 0x1F600, 0x1F3F4, 0xE1000, 0x10FFFF};
  for (char32_t c : shown) EXPECT_FALSE(is_hidden_character(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(ReadableName, DropsWhatHidesAndFoldsSpaces) {
  struct Case {
    std::string raw;
    std::size_t max_chars;
    std::string name;
  };
  const Case cases[] = {
      {"Móvil de Ana 😀", 48, "Móvil de Ana 😀"},
      // An override that reverses what follows, and its end.
      {"\u202e"
       "enohp kroW"
       "\u202c",
       48, "enohp kroW"},
      // A zero-width space and an isolate around an address: the name of another client.
      {"ro\u200bth\u2066 (127.0.0.1)\u2069", 48, "roth (127.0.0.1)"},
      {"\ufeff\u200d\u2068\u061c\u00ad\ufe0f\U000E0041", 48, ""},
      {"roth\u3164", 48, "roth"},
      // Controls and every white space run become one space; none at either end.
      {"  a\tb\r\n\x1b[2Jc\u0085d\u2028e\u3000 ", 48, "a b [2Jc d e"},
      {"a\xFF"
       "b",
       48,
       "a\uFFFD"
       "b"},
      {"\xE2\x80", 48, "\uFFFD"},  // a cut sequence
      // Cut by characters, after what hides is gone: it takes no place.
      {"\u200b\u200b\u200bñañaña", 3, "ñañ"},
      {"abc  def", 5, "abc d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.raw));
    EXPECT_EQ(readable_name(c.raw, c.max_chars), c.name);
    EXPECT_EQ(readable_name(c.name, c.max_chars), c.name);  // cleaning again changes nothing
  }
}

TEST(HiddenEscaped, WritesEachHiddenCharacterPastAsciiAsItsNumber) {
  const std::pair<std::string, std::string> cases[] = {
      {"PC \u202e"
       "enohp"
       "\u202c",
       "PC \\u202eenohp\\u202c"},
      {"ro\u200bth \u2066x\u2069", "ro\\u200bth \\u2066x\\u2069"},
      {"tag\U000E0041 nel\u0085", "tag\\U000e0041 nel\\u0085"},
      // ASCII controls and stray bytes are the log's own to escape; what shows stays.
      {"a\nb\x7f\xFF ñ 😀", "a\nb\x7f\xFF ñ 😀"},
  };
  for (const auto& [text, escaped] : cases) {
    std::string out = "=";
    append_hidden_escaped(out, text);
    EXPECT_EQ(out, "=" + escaped);
  }
}

}  // namespace
}  // namespace larkspool::core
