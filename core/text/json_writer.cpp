// JSON string literals written by hand, byte for byte.
#include "core/text/json_writer.h"

#include <cstdint>

#include "core/text/utf8.h"

namespace larkspool::core {

// Builds JSON text straight into strings. append_json_string does the escaping for lone literals,
// member names and text values alike, while JsonObject grows one string from its opening brace,
// and done closes a copy, so members can still be added after it. Values given to raw and
// members_of go in unchecked, and repeated names are not noticed, so both are the caller's to get
// right.
std::string json_escape_into(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

void append_json_string(std::string& out, std::string_view text, bool short_forms) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte >= 0x80) {
      // A stray byte would make the whole payload invalid JSON; U+FFFD keeps it readable.
      std::size_t length = utf8_sequence_length(text.substr(i));
      if (length == 0) {
        out += "\xEF\xBF\xBD";
        i += 1;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (byte) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b':
      case '\f':
        // Without short_forms both bytes fall through to the general escape below.
        if (short_forms) {
          out += byte == '\b' ? "\\b" : "\\f";
          break;
        }
        [[fallthrough]];
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0x0F]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void JsonObject::name(std::string_view name) {
  // A length of 1 is the opening brace alone, so the first member gets no comma.
  if (out_.size() > 1) out_.push_back(',');
  append_json_string(out_, name);
  out_.push_back(':');
}

JsonObject& JsonObject::text(std::string_view name, std::string_view value) {
  this->name(name);
  append_json_string(out_, value);
  return *this;
}

JsonObject& JsonObject::flag(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }

JsonObject& JsonObject::raw(std::string_view name, std::string_view json) {
  this->name(name);
  out_ += json;
  return *this;
}

JsonObject& JsonObject::members_of(std::string_view object) {
  if (object.size() < 2 || object.front() != '{' || object.back() != '}') return *this;
  auto members = object.substr(1, object.size() - 2);
  // For {} it must stop before the comma is added, or a comma with no member after it would be
  // left behind.
  if (members.empty()) return *this;
  if (out_.size() > 1) out_.push_back(',');
  out_ += members;
  return *this;
}

}  // namespace larkspool::core
