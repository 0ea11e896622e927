// Strict JSON reading through nlohmann's SAX interface, which sees every member, so repeats can
// be refused where the formats forbid them.
#include "core/text/json_reader.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace larkspool::core {

namespace {

// Deeper nesting than any of our files uses; the bound keeps the tree's recursive teardown shallow.
constexpr std::size_t default_max_depth = 64;

// Turns SAX events into a tree from the leaves up. A scalar goes straight to put; a container is
// pushed by open and, once its end event comes, popped by close and handed to put, which moves it
// into the container now on top, or into root_ when none is left. A callback that returns false
// stops the parse, and take turns the final state into the result. One builder serves one parse,
// as nothing resets its state.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return put(JsonValue{}); }
  bool boolean(bool value) { return put(JsonValue{.kind = JsonValue::Kind::Bool, .boolean = value}); }
  // The value itself is dropped and just the kind kept. nlohmann reports any integer with a minus
  // sign here, so -0 is Negative too and json_u64 refuses it.
  bool number_integer(number_integer_t) { return put(JsonValue{.kind = JsonValue::Kind::Negative}); }
  bool number_unsigned(number_unsigned_t value) {
    return put(JsonValue{.kind = JsonValue::Kind::Unsigned, .number = value});
  }
  // Besides 1.0 and 1e3, an integer too large for 64 bits arrives here, so json_u64 finds no
  // number in it rather than a rounded one.
  bool number_float(number_float_t, const string_t&) { return put(JsonValue{.kind = JsonValue::Kind::Float}); }
  bool string(string_t& value) { return put(JsonValue{.kind = JsonValue::Kind::String, .text = std::move(value)}); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
  bool key(string_t& name) {
    // Names wait on a stack of their own because a value may be an object with names of its own:
    // in {"a":{"b":1}} the stack holds a, b when 1 arrives; 1 takes b, and the inner object takes
    // a when it closes.
    pending_keys_.push_back(std::move(name));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  Result<JsonValue> take(bool parsed) {
    if (!parsed || !root_ || !stack_.empty()) return fail(Errc::invalid, error_.empty() ? "not JSON" : error_);
    return std::move(*root_);
  }

 private:
  bool open(JsonValue::Kind kind) {
    // Tested before the push, so exactly max_depth_ containers may be open at once: with 64, the
    // 64th nested array passes and the 65th fails. Scalars don't count, and a bound of 0 still
    // admits a lone scalar.
    if (stack_.size() >= max_depth_) {
      error_ = "too deep";
      return false;
    }
    stack_.push_back(JsonValue{.kind = kind});
    return true;
  }
  bool close() {
    // Moved out and popped before put runs, so that put sees the parent on top and not the
    // finished container itself.
    JsonValue done = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(done));
  }
  bool put(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    // Since open alone pushes, the parent is an array or an object, and an object's value always
    // follows its key event, so a pending name is there to take.
    auto& parent = stack_.back();
    if (parent.kind == JsonValue::Kind::Array) {
      parent.items.push_back(std::move(value));
    } else {
      parent.members.push_back(JsonMember{std::move(pending_keys_.back()), std::move(value)});
      pending_keys_.pop_back();
    }
    return true;
  }

  std::size_t max_depth_;
  std::vector<JsonValue> stack_;
  std::vector<std::string> pending_keys_;
  std::optional<JsonValue> root_;
  std::string error_;
};

}  // namespace

Result<JsonValue> read_json(std::string_view text) { return read_json(text, default_max_depth); }

Result<JsonValue> read_json(std::string_view text, std::size_t max_depth) {
  // nlohmann skips a leading byte-order mark by itself; only white space may stand before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(Errc::invalid, "byte-order mark before the value");
  // nlohmann takes a NUL byte for the end of the input; no valid document holds a raw one.
  if (text.find('\0') != std::string_view::npos) return fail(Errc::invalid, "NUL byte in the text");
  TreeBuilder builder(max_depth);
  bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                          /*strict=*/true, /*ignore_comments=*/false);
  return builder.take(parsed);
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
  // Compared while still 64 bits wide; the cast alone would turn 4294967296 into 0.
  if (!wide || *wide > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*wide);
}

std::optional<std::string> json_string(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::String) return std::nullopt;
  return value.text;
}

// The returned pointers lead into value's own items or members, so value must outlive them and
// stay unchanged while they are used.
Result<std::vector<const JsonValue*>> json_fields(const JsonValue& value, std::span<const std::string_view> names) {
  std::vector<const JsonValue*> slots(names.size(), nullptr);
  if (value.kind == JsonValue::Kind::Array) {
    if (value.items.size() > names.size())
      return fail(Errc::invalid, fmt::format("{} values for {} fields", value.items.size(), names.size()));
    // The array form matches by position, and a short array leaves the later slots null: two
    // values for three names fill slots 0 and 1.
    for (std::size_t i = 0; i < value.items.size(); ++i) slots[i] = &value.items[i];
    return slots;
  }
  if (value.kind != JsonValue::Kind::Object) return fail(Errc::invalid, "neither an object nor an array");
  for (const auto& [name, member] : value.members) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (name != names[i]) continue;
      // A filled slot means the name was seen before. A JSON null fills it as well, since its
      // address is not null, so {"a":null,"a":1} is refused.
      if (slots[i] != nullptr) return fail(Errc::invalid, fmt::format("duplicate field `{}`", names[i]));
      slots[i] = &member;
      break;
    }
  }
  return slots;
}

}  // namespace larkspool::core
