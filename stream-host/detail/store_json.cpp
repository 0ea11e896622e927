// Strict reading of the host's JSON files through nlohmann's SAX interface, which sees every
// member, so repeats can be refused where the formats forbid them.
#include "stream-host/detail/store_json.h"

#include <nlohmann/json.hpp>

#include "core/json_writer.h"

namespace larkspool::stream_host::detail {

namespace {

// Deeper nesting than any host file uses; the bound keeps the tree's recursive teardown shallow.
constexpr std::size_t max_depth = 64;

// Builds a JsonValue tree from the parser's callbacks. Open arrays and objects wait on stack_, and
// a finished value goes through put into the innermost open one, or becomes root_ when none is
// open. Returning false from a callback stops the parse.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return put(JsonValue{}); }
  bool boolean(bool value) {
    JsonValue v;
    v.kind = JsonValue::Kind::Bool;
    v.boolean = value;
    return put(std::move(v));
  }
  // The parser calls this for integers written with a minus sign, -0 included. Only the kind is
  // kept, which is enough for json_u64 to refuse them.
  bool number_integer(number_integer_t) {
    JsonValue v;
    v.kind = JsonValue::Kind::Negative;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t value) {
    JsonValue v;
    v.kind = JsonValue::Kind::Unsigned;
    v.number = value;
    return put(std::move(v));
  }
  // Besides fractions and exponents such as 1.0 or 1e3, integers too large for 64 bits arrive
  // here, for example 18446744073709551616. They become Float, so json_u64 refuses them instead of
  // reading a wrapped number.
  bool number_float(number_float_t, const string_t&) {
    JsonValue v;
    v.kind = JsonValue::Kind::Float;
    return put(std::move(v));
  }
  bool string(string_t& value) {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.text = std::move(value);
    return put(std::move(v));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
  // A name waits here until its value is complete. In {"a":{"b":1}} the list grows to a, b; the 1
  // takes b, and the closed inner object then takes a. A single slot would lose a.
  bool key(string_t& name) {
    pending_keys_.push_back(std::move(name));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Gives a tree only when a top-level value was finished and no container is still open. It moves
  // the tree out, so it is meant to be called once.
  std::optional<JsonValue> take() {
    if (!root_ || !stack_.empty()) return std::nullopt;
    return std::move(root_);
  }

 private:
  bool open(JsonValue::Kind kind) {
    // Checked before the push: 64 nested containers are accepted and the 65th ends the parse.
    if (stack_.size() >= max_depth) return false;
    JsonValue v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    // The container must leave the stack before put runs, because put attaches to stack_.back(),
    // which has to be the parent by then.
    JsonValue done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }
  bool put(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    auto& parent = stack_.back();
    if (parent.kind == JsonValue::Kind::Array) {
      parent.items.push_back(std::move(value));
    } else {
      // The value is appended without looking for an earlier member of the same name, which keeps
      // repeats visible to json_fields.
      parent.members.emplace_back(std::move(pending_keys_.back()), std::move(value));
      pending_keys_.pop_back();
    }
    return true;
  }

  std::vector<JsonValue> stack_;
  std::vector<std::string> pending_keys_;
  std::optional<JsonValue> root_;
};

}  // namespace

std::optional<JsonValue> parse_strict_json(std::string_view text) {
  // nlohmann skips a leading byte-order mark by itself; the files must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann takes a NUL byte for the end of the input; no valid document holds a raw one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return builder.take();
}

std::optional<bool> json_bool(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Bool) return std::nullopt;
  return value.boolean;
}

std::optional<std::uint64_t> json_u64(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Unsigned) return std::nullopt;
  return value.number;
}

std::optional<std::uint32_t> json_u32(const JsonValue& value) {
  auto wide = json_u64(value);
  // 4294967295 passes; 4294967296 is refused rather than cut down to 0.
  if (!wide || *wide > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*wide);
}

std::optional<std::string> json_string(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::String) return std::nullopt;
  return value.text;
}

std::optional<std::vector<const JsonValue*>> json_fields(const JsonValue& value,
                                                        std::span<const std::string_view> names) {
  // A slot left null means the name was absent, while a JSON null gives a pointer to a Null value.
  // The pointers lead into value, so they hold only while it lives unchanged.
  std::vector<const JsonValue*> slots(names.size(), nullptr);
  // In the array form position stands for the name. With three names, [1,2] fills slots 0 and 1
  // and leaves slot 2 null.
  if (value.kind == JsonValue::Kind::Array) {
    if (value.items.size() > names.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.items.size(); ++i) slots[i] = &value.items[i];
    return slots;
  }
  if (value.kind != JsonValue::Kind::Object) return std::nullopt;
  for (const auto& [name, member] : value.members) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (name != names[i]) continue;
      // With "a" listed, {"a":1,"a":2} finds slot 0 taken and fails as a whole, so neither value
      // silently wins. Repeats of unlisted names never reach this check.
      if (slots[i] != nullptr) return std::nullopt;
      slots[i] = &member;
      break;
    }
  }
  return slots;
}

void append_store_string(std::string& out, std::string_view text) {
  core::append_json_string(out, text, /*short_forms=*/true);
}

}  // namespace larkspool::stream_host::detail
