// White_Space splitting and lossy UTF-8 decoding.
#include "stream-host/detail/unicode_text.h"

#include <cstdint>

#include "core/utf8.h"

namespace larkspool::stream_host::detail {

namespace {

// Works on code points, not bytes: U+0085 counts when encoded as C2 85, but a lone 85 byte does
// not. Zero-width U+200B and U+FEFF are outside the set.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the longest start of a well-formed sequence (at least 1), as the Unicode Standard's
// "maximal subpart" substitution counts it.
std::size_t maximal_subpart_length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(0);
  std::size_t length = 0;
  // The range allowed for the second byte. Some leads narrow it: E0 and F0 to shut out overlong
  // forms, ED to shut out surrogates, F4 to stay at or below U+10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes and the leads C0, C1 and F5 to FF can start no sequence, so each
    // stands alone.
    return 1;
  }
  // E2 82 41 gives 2, leaving the 41 to be read as A. ED A0 80 gives 1, since A0 is above the 9F
  // limit; its other two bytes are then counted one by one.
  std::size_t taken = 1;
  if (taken < text.size() && byte(1) >= low && byte(1) <= high) {
    ++taken;
    while (taken < length && taken < text.size() && (byte(taken) & 0xC0) == 0x80) ++taken;
  }
  return taken;
}

}  // namespace

std::pair<char32_t, std::size_t> decode_code_point(std::string_view text) {
  std::size_t length = core::utf8_sequence_length(text);
  if (length == 0) return {0xFFFD, 1};
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  char32_t c = 0;
  // Each continuation byte adds its low six bits. E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is
  // U+20AC.
  switch (length) {
    case 1: c = byte(0); break;
    case 2: c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    case 3: c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    default: c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F); break;
  }
  return {c, length};
}

std::size_t space_length_at(std::string_view text) {
  if (text.empty()) return 0;
  auto [c, length] = decode_code_point(text);
  return is_white_space(c) && core::utf8_sequence_length(text) != 0 ? length : 0;
}

// The pieces are views into text, so its storage must outlive them.
std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  // start marks where the current piece begins. In "a  b" the first space yields "a" and moves
  // start to 2; at the second, pos equals start, so no empty piece is added; "b" is added after
  // the loop.
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    if (std::size_t space = space_length_at(text.substr(pos))) {
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      pos += space;
      start = pos;
    } else {
      std::size_t length = core::utf8_sequence_length(text.substr(pos));
      // An ill-formed byte stays in its piece, and stepping over it by one keeps the loop moving.
      pos += length == 0 ? 1 : length;
    }
  }
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = core::utf8_sequence_length(bytes);
    if (length != 0) {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      out.append("\xEF\xBF\xBD");
      // One mark replaces the whole subpart, so E2 82 41 becomes U+FFFD followed by A. The result
      // can outgrow the reserved size, as one bad byte turns into three.
      bytes.remove_prefix(maximal_subpart_length(bytes));
    }
  }
  return out;
}

}  // namespace larkspool::stream_host::detail
