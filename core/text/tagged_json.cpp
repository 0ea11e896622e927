// Reading tagged-object lines.
#include "core/text/tagged_json.h"

#include <fmt/format.h>

namespace larkspool::core {

// Reads a line in steps: read_tagged_object parses it and pulls out the tag, object_fields then
// finds the wanted members of the object, and text_member or number_member checks and copies each
// one. The slots in between point into the parsed tree, so the TaggedObject has to live until the
// last member is read.
Result<TaggedObject> read_tagged_object(std::string_view line, std::size_t max_depth) {
  auto root = read_json(line, max_depth);
  if (!root) return std::unexpected(std::move(root.error()));
  if (root->kind != JsonValue::Kind::Object) return fail(Errc::invalid, "not an object");
  const JsonValue* tag = nullptr;
  // Runs on after the first match, so that a second "t" further along is caught.
  for (const auto& [name, value] : root->members) {
    if (name != "t") continue;
    if (tag != nullptr) return fail(Errc::invalid, "\"t\" twice");
    tag = &value;
  }
  if (tag == nullptr) return fail(Errc::invalid, "no \"t\"");
  if (tag->kind != JsonValue::Kind::String) return fail(Errc::invalid, "\"t\" is not a string");
  // Copied before root is moved from, because tag points into root's members.
  std::string text = tag->text;
  return TaggedObject{std::move(*root), std::move(text)};
}

Result<std::vector<const JsonValue*>> object_fields(const JsonValue& object, std::span<const std::string_view> names) {
  // json_fields would also take an array by position; this check rules that form out.
  if (object.kind != JsonValue::Kind::Object) return fail(Errc::invalid, "not an object");
  return json_fields(object, names);
}

Result<std::string> text_member(const JsonValue* value, std::string_view name, bool required) {
  if (value == nullptr) {
    if (required) return fail(Errc::invalid, fmt::format("missing `{}`", name));
    return std::string();
  }
  auto text = json_string(*value);
  // A member that is present must be a string even when it isn't required: null fails here and
  // does not read as empty.
  if (!text) return fail(Errc::invalid, fmt::format("`{}` is not a string", name));
  return std::move(*text);
}

Result<std::uint64_t> number_member(const JsonValue* value, std::string_view name, std::uint64_t max) {
  if (value == nullptr) return fail(Errc::invalid, fmt::format("missing `{}`", name));
  auto number = json_u64(*value);
  // A negative number, a fraction or a string yields no number and gets this same message. max
  // itself is allowed.
  if (!number || *number > max) return fail(Errc::invalid, fmt::format("`{}` out of range", name));
  return *number;
}

}  // namespace larkspool::core
