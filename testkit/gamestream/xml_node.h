// A small reader of the XML documents the host sends, so tests compare a whole document (which
// elements, in which order, nothing extra) rather than look for pieces of its text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace larkspool::testkit {

struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // in document order, unescaped
  std::string text;                                             // the character data inside, unescaped
  std::vector<XmlNode> children;
};

// The root element of a document: an optional declaration, then one element. Comments,
// processing instructions, CDATA and unknown entities are refused, as is a mismatched end tag.
core::Result<XmlNode> parse_xml(std::string_view document);

// One line per child of `parent`, in order: "<name a=\"v\">text", and below a child with children
// of its own, their lines indented by two spaces.
std::vector<std::string> element_lines(const XmlNode& parent);

}  // namespace larkspool::testkit
