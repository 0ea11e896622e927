/*
 * Feeds short JSON texts to read_json and checks the tree it returns, then the readers that take
 * values out of that tree. The first tests settle what counts as one acceptable text and how deep
 * it may nest. Later ones look at kinds, members and items, and pass parsed objects and arrays to
 * json_fields, which lines them up with a list of names.
 */
#include "core/text/json_reader.h"

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

struct ReadCase {
  const char* name;
  // A std::string rather than a char pointer, so the row with a NUL inside keeps all four of its
  // bytes.
  std::string text;
  bool ok;
};

const ReadCase read_cases[] = {
    {"object", R"({"a":1})", true},
    {"white space around", " \t\r\n[1]\n ", true},
    {"a bare string", R"("x")", true},
    {"repeated member", R"({"a":1,"a":2})", true},  // kept for the format to judge
    {"empty text", "", false},
    {"only white space", " \n", false},
    {"trailing text", "[1] x", false},
    {"two values", "1 2", false},
    {"byte-order mark", "\xEF\xBB\xBF{}", false},
    {"NUL after the value", std::string("{}\0x", 4), false},
    {"invalid UTF-8 in a string", "\"\xFF\"", false},
    {"comment", "/* c */ {}", false},
    {"trailing comma", "[1,]", false},
    {"64 levels", std::string(64, '[') + std::string(64, ']'), true},
    {"65 levels", std::string(65, '[') + std::string(65, ']'), false},
};

TEST(ReadJson, OneValueAndOnlyWhiteSpace) {
  for (const auto& c : read_cases) {
    SCOPED_TRACE(c.name);
    auto value = read_json(c.text);
    EXPECT_EQ(value.has_value(), c.ok);
    if (!value) {
      // Each refusal has to say something; the wording is left open here.
      EXPECT_FALSE(value.error().detail.empty());
    }
  }
}

TEST(ReadJson, ACallerMayAllowDeeperNesting) {
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  // Without a second argument the bound is 64 levels. An argument may raise or lower it, and the
  // bound itself is still accepted: 128 levels pass at 128, 129 do not.
  EXPECT_FALSE(read_json(nested(65)).has_value());
  EXPECT_TRUE(read_json(nested(65), 128).has_value());
  EXPECT_TRUE(read_json(nested(128), 128).has_value());
  EXPECT_FALSE(read_json(nested(129), 128).has_value());
  EXPECT_FALSE(read_json(nested(3), 2).has_value());
}

TEST(ReadJson, MembersKeepFileOrderAndRepeats) {
  auto value = read_json(R"({"b":true,"a":"x","b":[7,-1,1.5,null]})");
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->kind, JsonValue::Kind::Object);
  ASSERT_EQ(value->members.size(), 3u);
  EXPECT_EQ(value->members[0].name, "b");
  EXPECT_EQ(json_bool(value->members[0].value), true);
  EXPECT_EQ(json_string(value->members[1].value), "x");
  // The second "b", reached by position: members is a list in text order, so a repeat neither
  // replaces the first nor merges with it.
  const auto& items = value->members[2].value.items;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(json_u64(items[0]), 7u);
  EXPECT_EQ(items[1].kind, JsonValue::Kind::Negative);
  EXPECT_EQ(items[2].kind, JsonValue::Kind::Float);
  EXPECT_EQ(items[3].kind, JsonValue::Kind::Null);
}

TEST(ReadJson, ScalarReadersRefuseOtherTypes) {
  auto value = read_json(R"([4294967295, 4294967296, -1, 2.0, "3", null, false])");
  ASSERT_TRUE(value.has_value());
  const auto& v = value->items;
  EXPECT_EQ(json_u32(v[0]), 4294967295u);
  // 4294967296 is 2^32, one past the 32-bit range: the narrow reader gives none rather than a
  // wrapped 0, while json_u64 takes the same item.
  EXPECT_EQ(json_u32(v[1]), std::nullopt);
  EXPECT_EQ(json_u64(v[1]), 4294967296u);
  EXPECT_EQ(json_u64(v[2]), std::nullopt);
  // A whole value written as 2.0 is still refused, and so is the quoted 3 after it; nothing is
  // converted.
  EXPECT_EQ(json_u64(v[3]), std::nullopt);
  EXPECT_EQ(json_u64(v[4]), std::nullopt);
  EXPECT_EQ(json_string(v[5]), std::nullopt);
  EXPECT_EQ(json_bool(v[5]), std::nullopt);
  EXPECT_EQ(json_bool(v[6]), false);
}

// The order here fixes the result slots: "x" is index 0 and "y" index 1, whatever order the
// object's members come in.
constexpr std::array<std::string_view, 2> names{"x", "y"};

TEST(JsonFields, ObjectOrArrayForm) {
  auto object = read_json(R"({"z":0,"y":2})");
  auto fields = json_fields(*object, names);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ((*fields)[0], nullptr);  // absent, for the format to judge
  EXPECT_EQ(json_u64(*(*fields)[1]), 2u);

  // An array is matched by position: its 1 lands in the slot for "x", and "y", past the end, stays
  // null.
  auto array = read_json("[1]");
  fields = json_fields(*array, names);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(json_u64(*(*fields)[0]), 1u);
  EXPECT_EQ((*fields)[1], nullptr);
}

TEST(JsonFields, RepeatsLongArraysAndOtherTypesFail) {
  auto repeated = json_fields(*read_json(R"({"y":1,"x":1,"y":2})"), names);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().detail, "duplicate field `y`");
  EXPECT_TRUE(json_fields(*read_json(R"({"z":1,"z":2})"), names).has_value());  // unknown repeats are skipped
  // Three items for two names: a short array is fine, a longer one is refused.
  EXPECT_FALSE(json_fields(*read_json("[1,2,3]"), names).has_value());
  EXPECT_FALSE(json_fields(*read_json("3"), names).has_value());
}

}  // namespace
}  // namespace larkspool::core
