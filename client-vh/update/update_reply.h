// The update service's reply, read strictly: a key twice or a missing update_available fails with
// the position where the reader noticed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace larkspool::client_vh {

struct UpdateResp {
  bool update_available = false;
  // Absent or null: not given. An empty text counts as given.
  std::optional<std::string> version;
  std::optional<std::string> filename;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::uint64_t size = 0;  // 0: unknown
  std::optional<std::string> notes;
  bool mandatory = false;
};

// One JSON object. Other keys are ignored. Failures (detail is the text kept for the page):
// "missing field `update_available` at line L column C" (the object's closing brace),
// "duplicate field `K` at line L column C" (the repeated key's closing quote),
// "invalid type: …, expected … at line L column C", or the JSON reader's own syntax text.
core::Result<UpdateResp> parse_update_reply(std::string_view body);

}  // namespace larkspool::client_vh
