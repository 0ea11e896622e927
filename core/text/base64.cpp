// Base64 coding.
#include "core/text/base64.h"

#include <string.h>

#include <cstdint>

namespace larkspool::core {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The index of c in alphabet, 0 to 63, or -1 for any other byte, '=' included. Callers must test
// for the negative value before shifting it into a group.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool skipped_when_lenient(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '='; }

// Writes the low 24 bits of group, highest byte first; each cast drops the bits above its byte.
void push_group(Bytes& out, std::uint32_t group) {
  out.push_back(static_cast<std::uint8_t>(group >> 16));
  out.push_back(static_cast<std::uint8_t>(group >> 8));
  out.push_back(static_cast<std::uint8_t>(group));
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // 24 bits read as four 6-bit indexes: "Man" is 0x4D616E, which gives 19, 22, 5 and 46, so
    // "TWFu".
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += alphabet[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills the first index and the top two bits of the second, the rest being zero: 0x4D
    // gives 19 and 16, so "TQ==".
    std::uint32_t group = bytes[i] << 16;
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  // With a multiple of 4, the loop completes every group and leaves no bits over.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the last pad characters stand for zero bits; an '=' before them reaches value_of and
    // fails.
    int value = i >= text.size() - pad ? 0 : value_of(text[i]);
    if (value < 0) {
      // Not memset, which may be optimised away on a buffer that is about to be freed.
      explicit_bzero(out.data(), out.size());
      return std::nullopt;
    }
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      push_group(out, group);
      group = 0;
    }
  }
  // Padding went in as zero bits, so the last group pushed three bytes: "TQ==" drops two and
  // leaves 0x4D.
  out.resize(out.size() - pad);
  return out;
}

std::optional<Bytes> base64_decode_lenient(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  int count = 0;
  for (char c : text) {
    if (skipped_when_lenient(c)) continue;
    int value = value_of(c);
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      push_group(out, group);
      group = 0;
      count = 0;
    }
  }
  if (count == 3) {
    // Three values hold 18 bits. The shift lines them up as in a full group, so two whole bytes
    // come out and the last two bits are dropped.
    group <<= 6;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
  } else if (count == 2) {
    group <<= 12;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
  } else if (count == 1) {
    // Six bits and two zero bits.
    out.push_back(static_cast<std::uint8_t>(group << 2));
  }
  return out;
}

}  // namespace larkspool::core
