// ASCII case, space and line helpers touch ASCII alone: UTF-8 bytes pass through untouched.
#include "core/text/ascii.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

TEST(AsciiTest, LowercaseAndCaseBlindEquality) {
  struct Case {
    std::string_view text, lower;
  };
  // "É" (C3 89) and "Ä" stay as they are: a locale-aware lowering would change or break them.
  const Case cases[] = {{"", ""},
                        {"Content-Length", "content-length"},
                        {"@[`{AZaz09", "@[`{azaz09"},
                        {"\xC3\x89T\xC3\x84", "\xC3\x89t\xC3\x84"},
                        {std::string_view("A\0B", 3), std::string_view("a\0b", 3)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ascii_lowercase(c.text), c.lower);
    EXPECT_TRUE(equal_ignoring_ascii_case(c.text, c.lower));
  }
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
  EXPECT_FALSE(equal_ignoring_ascii_case("abc", "abcd"));
  EXPECT_FALSE(equal_ignoring_ascii_case("[", "{"));
}

TEST(AsciiTest, TrimTakesOnlyAsciiSpaceFromTheEnds) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {{"", ""},
                        {" \t\r\n\v\f", ""},
                        {"  a b\t\r\n", "a b"},
                        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
                        {std::string_view("\0x", 2), std::string_view("\0x", 2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim_ascii_space(c.text), c.trimmed);
  }
}

TEST(AsciiTest, SplitLinesEndsEachLineAtItsFeed) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines lines;
  };
  const Case cases[] = {{"", {}},
                        {"one", {"one"}},
                        {"one\n", {"one"}},
                        {"one\r\ntwo\r\n", {"one", "two"}},
                        {"a\n\nb", {"a", "", "b"}},
                        {"\n", {""}},
                        {"a\rb\r", {"a\rb\r"}},  // a lone CR is not a line end
                        {"x\r\r\n", {"x\r"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(split_lines(c.text), c.lines);
  }
}

}  // namespace
}  // namespace larkspool::core
