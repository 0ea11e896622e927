#include "core/text/json_writer.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace larkspool::core {
namespace {

struct EscapeCase {
  std::string text;
  std::string want;
};

const EscapeCase escape_cases[] = {
    {"", R"("")"},
    {"\t\"\\", R"("\t\"\\")"},
    {"a\nb\rc", R"("a\nb\rc")"},
    {"\x01", R"("\u0001")"},
    {"\x1f", R"("\u001f")"},
    {"\x1b", R"("\u001b")"},
    {"\x0c\x08", R"("\u000c\u0008")"},  // no \f or \b short forms
    {std::string("\0", 1), R"("\u0000")"},
    {"\x7f", "\"\x7f\""},
    {"/", R"("/")"},
    {"ñandú", "\"ñandú\""},
    {"🎮 ok", "\"🎮 ok\""},
    {"puente: listo", R"("puente: listo")"},
    // Not UTF-8: each stray byte becomes U+FFFD so the payload stays valid JSON.
    {"a\xff"
     "b",
     "\"a\xEF\xBF\xBD"
     "b\""},
    {"\xC3", "\"\xEF\xBF\xBD\""},
    {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a lone surrogate
};

TEST(JsonEscape, Table) {
  for (const auto& c : escape_cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json_escape_into(c.text), c.want);
  }
}

// Every ASCII character comes back unchanged through an independent JSON reader.
TEST(JsonEscape, ReadsBackThroughAJsonParser) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "é€😀";
  auto parsed = nlohmann::json::parse(json_escape_into(all));
  ASSERT_TRUE(parsed.is_string());
  EXPECT_EQ(parsed.get<std::string>(), all);
}

TEST(AppendJsonString, ShortFormsOnlyForBackspaceAndFormFeed) {
  std::string out = "x";
  append_json_string(out, "\b\f\x01\t", /*short_forms=*/true);
  EXPECT_EQ(out, "x\"\\b\\f\\u0001\\t\"");
  EXPECT_EQ(json_escape_into("\b\f"), "\"\\u0008\\u000c\"");
}

// Members in the order written, with one comma between each; what another writer made joins in
// its own order, and a reply built on it still reads as one object.
TEST(JsonObject, WritesMembersInOrderAndJoinsAnObjectWrittenElsewhere) {
  EXPECT_EQ(JsonObject().done(), "{}");
  EXPECT_EQ(JsonObject().flag("ok", false).text("error", "línea \"1\"\n").done(),
            R"({"ok":false,"error":"línea \"1\"\n"})");
  EXPECT_EQ(JsonObject().raw("config", R"({"a":1})").flag("ok", true).done(), R"({"config":{"a":1},"ok":true})");

  EXPECT_EQ(JsonObject().members_of(R"({"a":1,"b":"x"})").flag("c", true).done(), R"({"a":1,"b":"x","c":true})");
  EXPECT_EQ(JsonObject().flag("z", false).members_of(R"({"a":1})").done(), R"({"z":false,"a":1})");
  EXPECT_EQ(JsonObject().members_of("{}").flag("c", true).done(), R"({"c":true})");
  EXPECT_EQ(JsonObject().members_of("[1]").members_of("").flag("c", true).done(), R"({"c":true})");

  auto parsed = nlohmann::ordered_json::parse(
      JsonObject().members_of(R"({"a":[1,2],"b":{}})").text("c\u0001", "\xff").raw("d", "null").done());
  EXPECT_EQ(parsed.dump(), R"({"a":[1,2],"b":{},"c\u0001":"�","d":null})");
}

}  // namespace
}  // namespace larkspool::core
