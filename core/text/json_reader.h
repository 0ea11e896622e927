// Strict JSON reading into a tree that keeps every object member in file order, repeats
// included, so that a file format which forbids repeats can refuse them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace larkspool::core {

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t number = 0;  // Unsigned only
  std::string text;          // String only
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in file order, repeats kept
};

// A named struct, not a pair: a pair of a type still being defined cannot be instantiated (clang
// refuses it where g++ lets it pass).
struct JsonMember {
  std::string name;
  JsonValue value;
};

// One JSON value with only JSON white space around it. A byte-order mark, a NUL byte, trailing
// text, invalid UTF-8 in a string, nesting deeper than 64 and an empty text all fail; the detail
// is the parser's own text.
Result<JsonValue> read_json(std::string_view text);
// The same with another bound on the nesting (a wire format may allow deeper values).
Result<JsonValue> read_json(std::string_view text, std::size_t max_depth);

// Strict scalar readers: absent for any other JSON type (null included).
std::optional<bool> json_bool(const JsonValue& value);
std::optional<std::uint64_t> json_u64(const JsonValue& value);  // plain non-negative integers only
std::optional<std::uint32_t> json_u32(const JsonValue& value);
std::optional<std::string> json_string(const JsonValue& value);

// Member values of an object or array form, matched to a fixed list of member names: slot i
// holds the value of names[i], null when absent. Fails ("duplicate field `name`") when a listed
// name repeats, and when the value is neither form or the array has more values than names;
// unknown object members are skipped.
Result<std::vector<const JsonValue*>> json_fields(const JsonValue& value, std::span<const std::string_view> names);

}  // namespace larkspool::core
