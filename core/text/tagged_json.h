// Lines of a tagged-object wire format: one JSON object a line, named by its member "t", read by
// the same strict rules on each side that speaks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/text/json_reader.h"

namespace larkspool::core {

struct TaggedObject {
  JsonValue object;
  std::string tag;
};

// One line (no white space but JSON's around it), nesting at most `max_depth`. Refused: anything
// but one object ("not an object"), "t" absent ("no \"t\""), repeated ("\"t\" twice") or not a
// text ("\"t\" is not a string").
Result<TaggedObject> read_tagged_object(std::string_view line, std::size_t max_depth);

// json_fields of an object alone: any other value fails ("not an object").
Result<std::vector<const JsonValue*>> object_fields(const JsonValue& object, std::span<const std::string_view> names);

// A member of such an object (from object_fields) as a text, or as a whole number at most `max`. An
// absent member fails ("missing `name`") unless a text is not required, when it reads as empty.
Result<std::string> text_member(const JsonValue* value, std::string_view name, bool required);
Result<std::uint64_t> number_member(const JsonValue* value, std::string_view name, std::uint64_t max);

}  // namespace larkspool::core
