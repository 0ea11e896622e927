// Request-head helpers.
#include "core/net/http_head.h"

#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace larkspool::core {

// read_http_head starts three bytes before the newly read ones, so a blank line split across two
// reads is still found.
std::size_t find_head_end(std::string_view bytes, std::size_t from) { return bytes.find("\r\n\r\n", from); }

std::vector<std::pair<std::string, std::string>> header_fields(std::span<const std::string_view> lines) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto line : lines) {
    // Only the first colon splits: "Host: a:80" gives "host" and "a:80". Repeated names stay
    // separate, in order.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(ascii_lowercase(trim_unicode_space(line.substr(0, colon))),
                        std::string(trim_unicode_space(line.substr(colon + 1))));
  }
  return fields;
}

std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    auto end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      // The rest is kept even when empty, so an empty head gives one empty line.
      lines.push_back(head.substr(start));
      break;
    }
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace larkspool::core
