// Exact JSON texts the program writes: string literals built by hand.
#pragma once

#include <string>
#include <string_view>

namespace larkspool::core {

// The JSON string literal of a UTF-8 text, quotes included.
std::string json_escape_into(std::string_view text);

// Appends the literal to out. With short_forms, backspace and form feed are written \b and \f
// (as the stored files have them) rather than \u0008 and \u000c. A stray byte becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text, bool short_forms = false);

// One JSON object, written member by member in the order given, without white space: names and
// texts as string literals, values already JSON as they are.
class JsonObject {
 public:
  JsonObject& text(std::string_view name, std::string_view value);
  JsonObject& flag(std::string_view name, bool value);
  JsonObject& raw(std::string_view name, std::string_view json);
  // Every member of `object`, an object written without white space around its braces, in its
  // order; anything else adds nothing.
  JsonObject& members_of(std::string_view object);
  // The object so far, closed.
  std::string done() const { return out_ + "}"; }

 private:
  void name(std::string_view name);

  std::string out_ = "{";
};

}  // namespace larkspool::core
