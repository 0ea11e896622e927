// The tag of a line and its members, by the rules each side of a tagged-object format shares.
#include "core/text/tagged_json.h"

#include <array>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

TEST(ReadTaggedObject, TheTagOnceAndATextInOneObjectElseWhyNot) {
  struct Case {
    std::string_view line;
    bool read;
    std::string_view tag_or_why;
  };
  const Case cases[] = {
      {R"({"t":"call","ident":"x"})", true, "call"},
      {R"({"ident":"x","t":""})", true, ""},
      {" {\"t\":\"beat\"}\t", true, "beat"},
      {"[]", false, "not an object"},
      {R"("t")", false, "not an object"},
      {R"({"ident":"x"})", false, "no \"t\""},
      {R"({"t":"a","t":"a"})", false, "\"t\" twice"},
      {R"({"t":1})", false, "\"t\" is not a string"},
      {R"({"t":null})", false, "\"t\" is not a string"},
  };
  for (const auto& c : cases) {
    auto read = read_tagged_object(c.line, 8);
    ASSERT_EQ(read.has_value(), c.read) << c.line;
    if (c.read) {
      EXPECT_EQ(read->tag, c.tag_or_why) << c.line;
      EXPECT_EQ(read->object.kind, JsonValue::Kind::Object) << c.line;
    } else {
      EXPECT_EQ(read.error().detail, c.tag_or_why) << c.line;
    }
  }
  // The depth bound is the caller's: the same line passes one bound and not a tighter one.
  EXPECT_TRUE(read_tagged_object(R"({"t":"x","a":[[[]]]})", 4).has_value());
  EXPECT_FALSE(read_tagged_object(R"({"t":"x","a":[[[]]]})", 3).has_value());
}

TEST(TaggedMembers, TextsAndBoundedNumbersWithTheirMemberNamedInEachRefusal) {
  static constexpr std::array<std::string_view, 3> names{"token", "ch", "name"};
  auto object = read_tagged_object(R"({"t":"data","token":"k","ch":4294967296})", 8);
  ASSERT_TRUE(object.has_value());
  auto fields = object_fields(object->object, names);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(text_member((*fields)[0], "token", true), "k");
  EXPECT_EQ(text_member((*fields)[2], "name", false), "");
  EXPECT_EQ(text_member((*fields)[2], "name", true).error().detail, "missing `name`");
  EXPECT_EQ(text_member((*fields)[1], "ch", true).error().detail, "`ch` is not a string");
  EXPECT_EQ(number_member((*fields)[1], "ch", 0xFFFFFFFF).error().detail, "`ch` out of range");
  EXPECT_EQ(number_member((*fields)[1], "ch", 0x100000000), 0x100000000u);
  EXPECT_EQ(number_member((*fields)[2], "name", 1).error().detail, "missing `name`");
  // The array form json_fields also reads is no object.
  auto list = read_json(R"(["k",1])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(object_fields(*list, names).error().detail, "not an object");
}

}  // namespace
}  // namespace larkspool::core
