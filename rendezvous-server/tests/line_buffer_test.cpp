// Cutting a connection's bytes into lines: where lines end, the bound, and a flood of newlines
// handled in proportion to its bytes.
#include "rendezvous-server/door/line_buffer.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspool::rendezvous_server {
namespace {

struct Cut {
  std::vector<std::string> lines;
  LineBuffer::Take last;
};

// Appends each chunk in turn, taking every line it completes.
Cut cut(const std::vector<std::string>& chunks, std::size_t bound) {
  LineBuffer buffer(bound);
  Cut out{{}, LineBuffer::Take::More};
  for (const auto& chunk : chunks) {
    buffer.append(chunk.data(), chunk.size());
    std::string_view line;
    while ((out.last = buffer.take(line)) == LineBuffer::Take::Line) out.lines.emplace_back(line);
    if (out.last == LineBuffer::Take::TooLong) break;
  }
  return out;
}

TEST(LineBuffer, CutsAtLfDropsOneCrAndHoldsTheRest) {
  using T = LineBuffer::Take;
  struct Case {
    std::vector<std::string> chunks;
    std::size_t bound;
    std::vector<std::string> lines;
    T last;
  };
  const Case cases[] = {
      {{"a\nb\n"}, 64, {"a", "b"}, T::More},
      {{"a\r\nb"}, 64, {"a"}, T::More},
      {{"\r\n\n"}, 64, {"", ""}, T::More},
      {{"a\rb\r\r\n"}, 64, {"a\rb\r"}, T::More},
      {{"ab", "c\nd", "", "\n"}, 64, {"abc", "d"}, T::More},
      {{"1234\n"}, 4, {"1234"}, T::More},
      {{"1234"}, 4, {}, T::More},
      {{"12345\n"}, 4, {}, T::TooLong},
      // Past the bound with no LF yet: refused before the rest arrives.
      {{"12", "345"}, 4, {}, T::TooLong},
      {{"ok\n12", "345\n"}, 4, {"ok"}, T::TooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.chunks));
    auto got = cut(c.chunks, c.bound);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.last, c.last);
  }
}

// Each line taken leaves the rest in place: the bytes moved to drop taken ones never exceed the
// bytes read, whatever the chunks' cut (a buffer that erased each line from its front would move
// the whole remainder once per line).
TEST(LineBuffer, AFloodOfShortLinesMovesNoMoreBytesThanItRead) {
  struct Case {
    std::string what;
    std::string chunk;
  };
  const Case cases[] = {
      {"bare newlines", std::string(16384, '\n')},
      {"lines cut across chunks",
       [] {
         std::string s;
         while (s.size() < 16381) s += "{\"t\":\"x\"}\n";
         return s + "{\"t";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineBuffer buffer(64 * 1024);
    std::size_t read = 0;
    std::size_t lines = 0;
    for (int i = 0; i < 64; ++i) {
      buffer.append(c.chunk.data(), c.chunk.size());
      read += c.chunk.size();
      std::string_view line;
      while (buffer.take(line) == LineBuffer::Take::Line) ++lines;
    }
    EXPECT_LE(buffer.moved(), read);
    EXPECT_LT(buffer.pending(), c.chunk.size());
    EXPECT_EQ(lines, 64 * static_cast<std::size_t>(std::count(c.chunk.begin(), c.chunk.end(), '\n')));
  }
}

}  // namespace
}  // namespace larkspool::rendezvous_server
