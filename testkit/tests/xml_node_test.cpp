/*
 * Runs parse_xml over small documents and compares the tree, written out by element_lines, with
 * the expected lines. Anything outside the narrow XML it reads, such as comments or unknown
 * entities, must be refused as a whole.
 */
#include "testkit/gamestream/xml_node.h"

#include <optional>

#include <gtest/gtest.h>

namespace larkspool::testkit {
namespace {

// In lines the root itself is left out, so a lone root gives an empty list, which is not the same
// as absent. Each level below the root's children is indented by two spaces. References appear
// decoded and values in double quotes, whichever quotes the document used.
struct ReadCase {
  const char* name;
  std::string_view document;
  std::optional<std::vector<std::string>> lines;  // absent: refused
};

const ReadCase read_cases[] = {
    {"declaration, attributes and empty elements",
     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root status_code=\"200\"><a>1</a><b x=\"y\" z='w'/><c></c></root>",
     std::vector<std::string>{"<a>1", "<b x=\"y\" z=\"w\">", "<c>"}},
    {"references in text and values", "<root><n v=\"&quot;&lt;&amp;\">T &amp; co &#241;&#xE9;&apos;&gt;</n></root>",
     std::vector<std::string>{"<n v=\"\"<&\">T & co ñé'>"}},
    {"nested children are indented", "<root><App><ID>1</ID><T>x</T></App><App/></root>",
     std::vector<std::string>{"<App>", "  <ID>1", "  <T>x", "<App>"}},
    {"space around the root", " \n<root/>\n", std::vector<std::string>{}},
    {"mismatched end tag", "<root><a>1</b></root>", std::nullopt},
    {"unclosed element", "<root><a>1</a>", std::nullopt},
    {"a second root", "<root/><root/>", std::nullopt},
    {"unknown entity", "<root>&nbsp;</root>", std::nullopt},
    {"comment", "<root><!-- x --></root>", std::nullopt},
    {"attribute without quotes", "<root a=1/>", std::nullopt},
    {"attributes run together", "<root a=\"1\"b=\"2\"/>", std::nullopt},
    {"'<' in a value", "<root a=\"<\"/>", std::nullopt},
    {"empty", "", std::nullopt},
};

TEST(ParseXml, Table) {
  for (const auto& c : read_cases) {
    SCOPED_TRACE(c.name);
    auto root = parse_xml(c.document);
    // An assertion, as the lines below dereference the root; a document refused by surprise prints
    // the parser's reason.
    ASSERT_EQ(root.has_value(), c.lines.has_value()) << (root ? "" : root.error().detail);
    if (c.lines) {
      EXPECT_EQ(element_lines(*root), *c.lines);
    }
  }
}

TEST(ParseXml, KeepsTheRootsNameAndAttributesInOrder) {
  auto root = parse_xml("<root status_code=\"401\" status_message=\"The client is not authorized\"/>");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->name, "root");
  // Compared as a list of pairs, so a change of order fails too.
  EXPECT_EQ(root->attributes, (std::vector<std::pair<std::string, std::string>>{
                                  {"status_code", "401"}, {"status_message", "The client is not authorized"}}));
  EXPECT_TRUE(root->children.empty());
}

}  // namespace
}  // namespace larkspool::testkit
