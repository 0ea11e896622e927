// Readable names: the hidden characters, and names and log text without them.
#include "core/text/readable_name.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace larkspool::core {

namespace {

struct Range {
  char32_t first, last;
};

// Format characters (Cf) and the other default-ignorable code points, in order.
constexpr Range hidden_ranges[] = {
    {0x00AD, 0x00AD},  // soft hyphen
    {0x034F, 0x034F},  // combining grapheme joiner
    {0x0600, 0x0605},  // Arabic number signs and the other prepended marks
    {0x061C, 0x061C},  // Arabic letter mark
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2}, {0x115F, 0x1160},  // Hangul fillers
    {0x17B4, 0x17B5},  // Khmer inherent vowels
    {0x180B, 0x180F},  // Mongolian variation selectors and vowel separator
    {0x200B, 0x200F},  // zero-width space, joiners, direction marks
    {0x202A, 0x202E},  // bidi embeddings and overrides
    {0x2060, 0x206F},  // word joiner, invisible operators, isolates, deprecated format characters
    {0x3164, 0x3164},  // Hangul filler
    {0xFE00, 0xFE0F},  // variation selectors
    {0xFEFF, 0xFEFF},  // byte order mark
    {0xFFA0, 0xFFA0},  // halfwidth Hangul filler
    {0xFFF0, 0xFFFB},  // unassigned ignorables, interlinear annotation
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},                                          // shorthand format controls
    {0x1D173, 0x1D17A},                                          // musical symbol format controls
    {0xE0000, 0xE0FFF},  // tags, variation selectors supplement, unassigned ignorables
};

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_hidden_character(char32_t c) {
  if (is_control(c)) return true;
  if (c < 0xAD) return false;
  auto after = std::upper_bound(std::begin(hidden_ranges), std::end(hidden_ranges), c,
                                [](char32_t value, const Range& range) { return value < range.first; });
  return after != std::begin(hidden_ranges) && c <= std::prev(after)->last;
}

std::string readable_name(std::string_view raw, std::size_t max_chars) {
  std::string whole = utf8_lossy(raw);
  std::string spaced;
  spaced.reserve(whole.size());
  for (std::string_view rest = whole; !rest.empty();) {
    auto [c, length] = decode_code_point(rest);
    if (is_control(c))
      spaced.push_back(' ');
    else if (!is_hidden_character(c))
      spaced.append(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  std::string joined;
  for (auto piece : split_unicode_space(spaced)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  return std::string(utf8_prefix(joined, max_chars));
}

void append_hidden_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8_sequence_length(text);
    if (length < 2) {
      // ASCII, or a stray byte: the caller's to escape.
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    auto [c, taken] = decode_code_point(text);
    if (is_hidden_character(c))
      out += c > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<std::uint32_t>(c))
                        : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    else
      out.append(text.substr(0, taken));
    text.remove_prefix(taken);
  }
}

}  // namespace larkspool::core
