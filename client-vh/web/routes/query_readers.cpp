// Query readers of the local interface.
#include "client-vh/web/routes/query_readers.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/text/ascii.h"
#include "core/text/decimal.h"
#include "core/text/utf8.h"

namespace larkspool::client_vh {

namespace {

// Reads single parameters out of a request's query without building a map: first_piece_value walks
// the pieces between ampersands and returns the first match, and the public readers differ in how
// they clean and convert it. Some take the whole target and a bare key, others the query after the
// question mark and a prefix that includes the equals sign, so the two kinds must not be mixed.
// Missing and malformed values come back as none, empty text or zero, never as an exception of
// their own.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The two bytes of an escape as an unsigned 8-bit number, as the standard integer rules read it.
std::optional<std::uint8_t> escape_value(std::string_view two) {
  if (!core::is_valid_utf8(two)) return std::nullopt;
  std::string_view digits = two;
  // A sign is allowed, so "%+5" decodes to the byte 5; a second sign fails as a digit below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // "4A" gives 4 * 16 + 10 = 74, the letter J. Two digits reach 255 at most, so the cast loses
    // nothing.
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<std::uint8_t>(value);
}

// The value after `prefix` of the first piece that starts with it.
std::optional<std::string_view> first_piece_value(std::string_view query, std::string_view prefix) {
  // For "a=1&id=7" and "id=", the piece "a=1" fails, start moves to 4 and "7" is returned. With
  // duplicates the first wins, and "id=" with nothing after it gives an empty value, not none.
  std::size_t start = 0;
  for (;;) {
    auto end = query.find('&', start);
    auto piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.starts_with(prefix)) return piece.substr(prefix.size());
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

// Unwanted characters are skipped, not treated as an end, and escapes are not decoded: "1-2"
// becomes "12" and "a%20b" becomes "a20b".
std::string keep_alnum(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_ascii_alnum(c)) out.push_back(c);
  return out;
}

}  // namespace

std::string url_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // Two more bytes must follow the percent sign; a "%4" at the very end stays as written.
    if (c == '%' && i + 2 < bytes.size()) {
      if (auto value = escape_value(bytes.substr(i + 1, 2))) {
        out.push_back(static_cast<char>(*value));
        i += 2;
        continue;
      }
      // Only the percent sign is copied for a bad escape, and the bytes after it are read as
      // ordinary text, so "%zz" stays "%zz".
      out.push_back('%');
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // UTF-8 is checked once at the end, since one character may be spread over several escapes, as
  // in "%C3%A9".
  return core::utf8_lossy(out);
}

// Returns a view into target, valid only as long as target's text. Without a question mark it is
// empty, and every reader then finds nothing.
std::string_view query_of(std::string_view target) {
  auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

std::string drop_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Works on whole code points, because in UTF-8 the bytes 0x80 to 0x9F also occur inside
    // ordinary characters: É is C3 89, and a test by byte would damage it.
    auto [code, length] = core::decode_code_point(text);
    bool control = code <= 0x1F || (code >= 0x7F && code <= 0x9F);
    if (!control) out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::string query_param(std::string_view target, std::string_view key) {
  auto value = first_piece_value(query_of(target), std::string(key) + "=");
  return value ? keep_alnum(*value) : std::string{};
}

std::string query_text(std::string_view target, std::string_view key) {
  auto value = first_piece_value(query_of(target), std::string(key) + "=");
  // Decoding comes first, so a line break written as "%0A" is removed as well.
  return value ? drop_control_chars(url_decode(*value)) : std::string{};
}

std::optional<std::uint16_t> query_param_hex16(std::string_view target, std::string_view key) {
  auto value = first_piece_value(query_of(target), std::string(key) + "=");
  if (!value) return std::nullopt;
  auto digits = keep_alnum(*value);
  if (digits.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<std::uint32_t>(d);
    // Checked after each digit, so n is at most 0xFFFF before the next step and cannot overflow 32
    // bits. "1F4" gives 500, "10000" gives none.
    if (n > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

std::uint32_t query_param_level(std::string_view target, std::string_view key) {
  auto value = first_piece_value(query_of(target), std::string(key) + "=");
  if (!value) return 0;
  // A missing, unreadable or too large number gives 0, while one that parses is capped: "250"
  // gives 100.
  auto level = parse_u32_decimal(keep_alnum(*value));
  if (!level) return 0;
  return *level > 100 ? 100 : *level;
}

std::optional<std::string> query_raw(std::string_view query, std::string_view prefix) {
  auto value = first_piece_value(query, prefix);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> query_param_text(std::string_view query, std::string_view prefix) {
  auto value = first_piece_value(query, prefix);
  if (!value) return std::nullopt;
  return url_decode(*value);
}

std::optional<float> query_param_f32(std::string_view query, std::string_view prefix) {
  auto value = first_piece_value(query, prefix);
  if (!value) return std::nullopt;
  return parse_f32(url_decode(*value));
}

std::optional<std::uint32_t> query_param_u32(std::string_view query, std::string_view prefix) {
  auto value = first_piece_value(query, prefix);
  if (!value) return std::nullopt;
  // The value is parsed as it stands, without decoding or stripping, so an escaped digit such as
  // "%31" gives none.
  return parse_u32_decimal(*value);
}

bool query_flag(std::string_view query, std::string_view piece) {
  std::size_t start = 0;
  for (;;) {
    auto end = query.find('&', start);
    auto current = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The whole piece must match, so "on=1" is not found in "on=10", and a later piece can still
    // match after an earlier "on=0".
    if (current == piece) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  return core::parse_decimal_as<std::uint32_t>(text);
}

// Checks the full grammar by hand before strtof, which would also take leading spaces and hex
// numbers and stop quietly at trailing text. "0x10" fails here because the x is left over.
std::optional<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (core::equal_ignoring_ascii_case(body, "inf") || core::equal_ignoring_ascii_case(body, "infinity") ||
      core::equal_ignoring_ascii_case(body, "nan")) {
    float value = core::equal_ignoring_ascii_case(body, "nan") ? std::numeric_limits<float>::quiet_NaN()
                                                               : std::numeric_limits<float>::infinity();
    return text.front() == '-' ? -value : value;
  }
  // Digits with at most one dot (at least one digit), then an optional exponent.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the dot count together, so "5." and ".5" pass while "." and a lone
  // sign do not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" give none.
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtof needs a terminating zero, which a view does not promise. The copy is of text, not body,
  // so the sign is kept.
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  float value = std::strtof(copy.c_str(), &end);
  (void)end;
  return value;  // an overflow gives ±inf, as the word would
}

}  // namespace larkspool::client_vh
