// UTF-8 text helpers.
#include "core/utf8.h"

#include <cstdint>

namespace larkspool::core {

// Checks, cuts and trims UTF-8 without copying: the views returned point into the caller's text,
// which must outlive them. utf8_sequence_length judges one sequence at a time, and both
// is_valid_utf8 and utf8_prefix walk the text with it, the first giving up at a 0 and the second
// counting the bad byte as one character. Trimming rests on leading_space instead, which
// trailing_space applies to ever longer tails.
std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Below A0 the value would be under U+0800 and fit in two bytes.
    if (lead == 0xE0) low = 0xA0;   // overlong
    // From ED A0 on the values would be U+D800 to U+DFFF.
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 8F BF BF would be U+FFFF, which fits in three bytes.
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below, which index up to length - 1 with no bounds check of their
  // own.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8_sequence_length(text);
    // The loop condition has ruled out empty text, so 0 can only mean an ill-formed sequence.
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t offset = 0;
  for (std::size_t chars = 0; chars < max_chars && offset < text.size(); ++chars) {
    std::size_t length = utf8_sequence_length(text.substr(offset));
    // With max_chars 2, "a" followed by C3 A9 and "b" moves the offset to 1 and then 3, so the
    // prefix holds three bytes.
    offset += length == 0 ? 1 : length;
  }
  return text.substr(0, offset);
}

namespace {

// Length of the UTF-8 white-space character at the front of text, 0 when none.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (text.size() >= 2 && c == 0xC2) {
    auto d = static_cast<unsigned char>(text[1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (text.size() >= 3) {
    auto d = static_cast<unsigned char>(text[1]);
    auto e = static_cast<unsigned char>(text[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;                  // U+1680
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;                  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;                  // U+3000
  }
  return 0;
}

// Length of the UTF-8 white-space character at the end of text, 0 when none.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    auto tail = text.substr(text.size() - len);
    // Equality makes the space reach the very end. For C2 A0 the one-byte tail A0 gives 0 and the
    // two-byte tail gives 2, so both bytes go together.
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_start_unicode_space(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end_unicode_space(std::string_view text) {
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Text that is all white space is already empty after the first step, and the second leaves it
  // so.
  return trim_end_unicode_space(trim_start_unicode_space(text));
}

}  // namespace larkspool::core
