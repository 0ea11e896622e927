// The host's JSON files: a strict reader that keeps every member (duplicates included) and the
// string form of their pretty writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspool::stream_host::detail {

struct JsonValue {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t number = 0;  // Unsigned only
  std::string text;          // String only
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in file order, repeats kept
};

// Absent for anything but one JSON value with only JSON white space around it: a byte-order
// mark, trailing text, invalid UTF-8 in a string and an empty text all fail.
std::optional<JsonValue> parse_strict_json(std::string_view text);

// Strict scalar readers: absent for any other JSON type (null included).
std::optional<bool> json_bool(const JsonValue& value);
std::optional<std::uint64_t> json_u64(const JsonValue& value);  // plain non-negative integers only
std::optional<std::uint32_t> json_u32(const JsonValue& value);
std::optional<std::string> json_string(const JsonValue& value);

// Member values of an object or array form, matched to a fixed list of member names:
// slot i holds the value of names[i]. Absent when a listed name repeats or the array has more
// values than names; unknown object members are skipped.
std::optional<std::vector<const JsonValue*>> json_fields(const JsonValue& value,
                                                        std::span<const std::string_view> names);

// Appends the quoted string as the host files write it: \" \\ \b \t \n \f \r, other controls as
// \u00xx, everything else as UTF-8 (a stray byte becomes U+FFFD so the file reads back).
void append_store_string(std::string& out, std::string_view text);

}  // namespace larkspool::stream_host::detail
