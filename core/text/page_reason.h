// A reason the page says in its own language: the key of its words and the parts they name. Each
// layer names its reasons so, and only the page turns them into words; the log keeps its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspool::core {

struct PageReason {
  std::string key;  // empty: no reason the page has words for
  // By name; a part named "<name>Key" is itself a key, said where its words have {<name>}.
  std::vector<std::pair<std::string, std::string>> values;

  bool operator==(const PageReason&) const = default;
};

// The page's key for what the system said with errno `error` ("sys.ENOENT"); "sys.other" for an
// errno the page has no words of its own for.
std::string_view system_reason_key(int error);

// A file refused because it is a symbolic link, which the program never follows; and one that is
// neither a regular file nor a folder (a FIFO, a device).
inline constexpr std::string_view link_reason_key = "sys.link";
inline constexpr std::string_view not_regular_reason_key = "sys.notRegular";

// {"key":…,"values":{…}}: what the page reads of a reason.
std::string page_reason_json(const PageReason& reason);

}  // namespace larkspool::core
