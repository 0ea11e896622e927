// UTF-8 text helpers.
#include "core/text/utf8.h"

#include <cstdint>

namespace larkspool::core {

namespace {

// What a lead byte asks of its sequence: the length and the allowed range of the second byte,
// which rules out overlong forms, surrogates and code points above U+10FFFF. Length 0 for a byte
// that starts no sequence of two or more.
struct LeadRule {
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
};

// Length 0 goes to the continuation bytes 0x80-0xBF, to 0xC0 and 0xC1, which could only start
// overlong forms, and to 0xF5-0xFF, which would lie past U+10FFFF. ASCII gets it too, so callers
// that care test for ASCII first.
LeadRule lead_rule(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead >= 0xE0 && lead <= 0xEF) {
    // E0 9F BF would spell U+07FF, which fits in two bytes.
    if (lead == 0xE0) return {3, 0xA0, 0xBF};  // overlong
    // ED A0 80 would spell U+D800, the first surrogate.
    if (lead == 0xED) return {3, 0x80, 0x9F};  // surrogates
    return {3};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) return {4, 0x90, 0xBF};  // overlong
    // F4 90 80 80 would spell U+110000.
    if (lead == 0xF4) return {4, 0x80, 0x8F};  // above U+10FFFF
    return {4};
  }
  return {};
}

// Bytes of text that start a well-formed sequence, at most the rule's length; at least 1, as the
// Unicode Standard's "maximal subpart" substitution counts them.
std::size_t well_formed_start(std::string_view text, const LeadRule& rule) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t taken = 1;
  if (rule.length == 0) return taken;
  // Only the second byte has a narrowed range; later ones need just the continuation pattern. E2
  // 82 41 counts 2, as 41 breaks off the sequence, while ED A0 80 counts 1, as A0 is already out
  // of range.
  if (taken < text.size() && byte(1) >= rule.low && byte(1) <= rule.high) {
    ++taken;
    while (taken < rule.length && taken < text.size() && (byte(taken) & 0xC0) == 0x80) ++taken;
  }
  return taken;
}

// Length of the UTF-8 White_Space character at the front of text, 0 when none.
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
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF))
      return 3;                                         // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the UTF-8 White_Space character at the end of text, 0 when none.
std::size_t trailing_space(std::string_view text) {
  // No White_Space character takes more than three bytes, so three tails are enough. The match
  // must fill the whole tail: in " a" the two-byte tail starts with a space of length 1, not 2, so
  // nothing is trimmed. For E3 80 80 the tails of one and two bytes give 0 and the third gives 3.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    auto tail = text.substr(text.size() - len);
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  auto lead = static_cast<std::uint8_t>(text[0]);
  if (lead < 0x80) return 1;
  LeadRule rule = lead_rule(lead);
  if (rule.length == 0) return 0;
  // A sequence cut short by the end of the text counts fewer bytes than the rule asks and so gives
  // 0, like a malformed one.
  return well_formed_start(text, rule) == rule.length ? rule.length : 0;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::pair<char32_t, std::size_t> decode_code_point(std::string_view text) {
  std::size_t length = utf8_sequence_length(text);
  // Empty text lands here too and reports length 1, so a caller that advances by the length must
  // check for the end first.
  if (length == 0) return {0xFFFD, 1};
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  char32_t c = 0;
  switch (length) {
    case 1: c = byte(0); break;
    case 2: c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    // E2 82 AC: 0x2000 from the lead, 0x80 from the second byte and 0x2C from the third make
    // U+20AC.
    case 3: c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    default:
      c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
      break;
  }
  return {c, length};
}

void append_utf8(std::string& out, char32_t code_point) {
  auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (code_point < 0x80) {
    out += byte(code_point);
  } else if (code_point < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
    out += byte(0xC0 | (code_point >> 6));
    out += byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += byte(0xE0 | (code_point >> 12));
    out += byte(0x80 | ((code_point >> 6) & 0x3F));
    out += byte(0x80 | (code_point & 0x3F));
  } else {
    out += byte(0xF0 | (code_point >> 18));
    out += byte(0x80 | ((code_point >> 12) & 0x3F));
    out += byte(0x80 | ((code_point >> 6) & 0x3F));
    out += byte(0x80 | (code_point & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first guess only: one bad byte grows to the three bytes of U+FFFD, so the output can exceed
  // the input.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = utf8_sequence_length(bytes);
    if (length != 0) {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips the whole broken start, so E2 82 41 becomes one U+FFFD and then "A".
      // decode_code_point and utf8_prefix step over bad input one byte at a time and would count
      // two there. At least one byte is taken, so the loop ends.
      bytes.remove_prefix(well_formed_start(bytes, lead_rule(static_cast<std::uint8_t>(bytes[0]))));
    }
  }
  return out;
}

// The result is a view into text, cut between sequences and never inside a well-formed one; it may
// hold up to four bytes per character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t offset = 0;
  for (std::size_t chars = 0; chars < max_chars && offset < text.size(); ++chars) {
    std::size_t length = utf8_sequence_length(text.substr(offset));
    offset += length == 0 ? 1 : length;
  }
  return text.substr(0, offset);
}

std::string_view trim_start_unicode_space(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end_unicode_space(std::string_view text) {
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_end_unicode_space(trim_start_unicode_space(text));
}

// start marks where the current piece began and pos how far the scan has come. The pieces are
// views into text, which must outlive them.
std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    if (std::size_t space = leading_space(text.substr(pos))) {
      // Nothing lies between start and pos at a leading space or inside a run, so " a  b" gives
      // just "a" and "b".
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      pos += space;
      start = pos;
    } else {
      std::size_t length = utf8_sequence_length(text.substr(pos));
      pos += length == 0 ? 1 : length;
    }
  }
  // The last piece has no space after it to close it.
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

}  // namespace larkspool::core
