// The test XML reader.
#include "testkit/gamestream/xml_node.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace larkspool::testkit {

namespace {

// Parses a small subset of XML into a tree of XmlNode and prints such a tree as indented lines.
// parse_xml runs a Reader, a recursive descent over one string with a single cursor, at_: element
// calls itself for children and character_data for text, and attribute values reach character_data
// through quoted. The first error ends the parse and is handed up as the result, with the byte
// offset of the cursor. element_lines walks a finished tree depth first through add_lines.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

// Good for one pass, since at_ is never reset. text_ is only a view, so the text must outlive the
// reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  core::Result<XmlNode> document() {
    skip_space();
    if (text_.substr(at_).starts_with("<?xml")) {
      auto end = text_.find("?>", at_);
      if (end == std::string_view::npos) return fail("unterminated declaration");
      at_ = end + 2;
    }
    skip_space();
    auto root = element();
    if (!root) return root;
    skip_space();
    if (at_ != text_.size()) return fail("text after the root element");
    return root;
  }

 private:
  core::Result<XmlNode> element() {
    if (!take('<')) return fail("an element was expected");
    XmlNode node;
    node.name = name();
    if (node.name.empty()) return fail("an element name was expected");
    for (;;) {
      bool spaced = skip_space();
      if (take('/')) {
        if (!take('>')) return fail("'>' was expected after '/'");
        return node;
      }
      if (take('>')) break;
      // Tested after '/' and '>' because space is optional before those. Between attributes it is
      // required: b="1"c="2" fails here at c.
      if (!spaced) return fail("space was expected before an attribute");
      auto attribute = name();
      if (attribute.empty()) return fail("an attribute name was expected");
      skip_space();
      if (!take('=')) return fail("'=' was expected after " + attribute);
      skip_space();
      auto value = quoted();
      if (!value) return std::unexpected(value.error());
      node.attributes.emplace_back(std::move(attribute), std::move(*value));
    }
    for (;;) {
      if (at_ >= text_.size()) return fail("<" + node.name + "> is not closed");
      if (text_.substr(at_).starts_with("</")) {
        at_ += 2;
        if (name() != node.name) return fail("</" + node.name + "> was expected");
        skip_space();
        if (!take('>')) return fail("'>' was expected");
        return node;
      }
      if (text_[at_] == '<') {
        if (at_ + 1 < text_.size() && (text_[at_ + 1] == '!' || text_[at_ + 1] == '?'))
          return fail("comments, CDATA and processing instructions are not read");
        auto child = element();
        if (!child) return child;
        node.children.push_back(std::move(*child));
        continue;
      }
      // The current character is not '<', so each call moves on. It stops at the next '<' or at
      // the end of the text, which the top of the loop reports. Pieces of text around children are
      // joined into one string.
      auto chunk = character_data('<');
      if (!chunk) return std::unexpected(chunk.error());
      node.text += *chunk;
    }
  }

  // Either quote opens a value and only the same one closes it, so the other may stand inside.
  core::Result<std::string> quoted() {
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return fail("a quoted value was expected");
    char quote = text_[at_++];
    auto value = character_data(quote);
    if (!value) return value;
    if (!take(quote)) return fail("unterminated attribute value");
    return value;
  }

  // Text up to `stop` (not taken), with its references resolved.
  core::Result<std::string> character_data(char stop) {
    std::string out;
    while (at_ < text_.size() && text_[at_] != stop) {
      char c = text_[at_];
      // Reached only for attribute values, since for element text '<' is the stop character.
      if (c == '<') return fail("'<' inside a value");
      if (c != '&') {
        out += c;
        ++at_;
        continue;
      }
      auto end = text_.find(';', at_);
      if (end == std::string_view::npos) return fail("unterminated reference");
      auto ref = text_.substr(at_ + 1, end - at_ - 1);
      // The cursor moves before the reference is resolved, so the errors below give the offset
      // just after the ';'.
      at_ = end + 1;
      if (ref == "amp")
        out += '&';
      else if (ref == "lt")
        out += '<';
      else if (ref == "gt")
        out += '>';
      else if (ref == "quot")
        out += '"';
      else if (ref == "apos")
        out += '\'';
      else if (ref.starts_with("#")) {
        bool hex = ref.starts_with("#x");
        auto digits = ref.substr(hex ? 2 : 1);
        if (digits.empty()) return fail("empty character reference");
        std::uint32_t cp = 0;
        for (char d : digits) {
          int v = d >= '0' && d <= '9'          ? d - '0'
                  : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                : -1;
          // Testing cp before each step keeps the product within 32 bits; the last digit's result
          // is tested after the loop. For #x41 cp goes to 4, then 4 * 16 + 1 = 65, the letter A.
          if (v < 0 || cp > 0x10FFFF) return fail("bad character reference &" + std::string(ref) + ";");
          cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        }
        if (cp > 0x10FFFF) return fail("bad character reference &" + std::string(ref) + ";");
        core::append_utf8(out, cp);
      } else {
        return fail("unknown entity &" + std::string(ref) + ";");
      }
    }
    return out;
  }

  // Returns an empty string, with the cursor unmoved, when no name character stands here; callers
  // turn that into an error.
  std::string name() {
    auto start = at_;
    while (at_ < text_.size() && name_char(text_[at_])) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }
  bool skip_space() {
    auto start = at_;
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
      ++at_;
    return at_ != start;
  }
  // Leaves the cursor alone on a mismatch or at the end, so callers can try one character after
  // another.
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  std::unexpected<core::Error> fail(const std::string& what) const {
    return core::fail(core::Errc::invalid, fmt::format("XML at byte {}: {}", at_, what));
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Puts each child before its own children. Values and text are written with references resolved
// and not escaped again.
void add_lines(const XmlNode& parent, const std::string& indent, std::vector<std::string>& lines) {
  for (const auto& child : parent.children) {
    std::string line = indent + "<" + child.name;
    for (const auto& [name, value] : child.attributes) line += fmt::format(" {}=\"{}\"", name, value);
    line += ">" + child.text;
    lines.push_back(std::move(line));
    add_lines(child, indent + "  ", lines);
  }
}

}  // namespace

core::Result<XmlNode> parse_xml(std::string_view document) { return Reader(document).document(); }

// The parent itself gets no line; its direct children start without indent.
std::vector<std::string> element_lines(const XmlNode& parent) {
  std::vector<std::string> lines;
  add_lines(parent, "", lines);
  return lines;
}

}  // namespace larkspool::testkit
