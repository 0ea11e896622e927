// Hexadecimal text of bytes.
#include "core/text/hex.h"

namespace larkspool::core {

namespace {

// The array type takes a literal of 16 digits with its closing NUL and refuses any other length at
// compile time, so a half-byte index stays inside it. The high half is written first: 0xA0 becomes
// "A0".
std::string hex_with(ByteView bytes, const char (&digits)[17]) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace

std::string hex_upper(ByteView bytes) { return hex_with(bytes, "0123456789ABCDEF"); }

std::string hex_lower(ByteView bytes) { return hex_with(bytes, "0123456789abcdef"); }

std::optional<int> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  // The loop reads text[i + 1], which an odd length would put past the end.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto high = hex_digit_value(text[i]);
    auto low = hex_digit_value(text[i + 1]);
    if (!high || !low) return std::nullopt;
    // The shift binds before the |, so '1' and 'B' give 1 << 4 | 11, which is 0x1B.
    bytes.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
  }
  return bytes;
}

}  // namespace larkspool::core
