// Reading and writing the callers' lines.
#include "rendezvous-server/switch/caller_lines.h"

#include <array>

#include <fmt/format.h>

#include "core/text/json_writer.h"
#include "core/text/readable_name.h"
#include "core/text/tagged_json.h"

namespace larkspool::rendezvous_server {

namespace {

using core::JsonValue;

// Leaves `var` holding the whole result, not its value, so the lines after it dereference it. It
// expands to several statements, so it needs a braced block around it.
#define LS_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))

core::Result<CallerLine> read_line(std::string_view tag, const JsonValue& object) {
  if (tag == "call") {
    static constexpr std::array<std::string_view, 3> names{"ident", "name", "candidates"};
    LS_TRY(f, core::object_fields(object, names));
    // Fields come back in the order of `names`, so each index must match its position there. The
    // last argument says whether the member is required: a missing `ident` refuses the line, a
    // missing `name` reads as empty text.
    LS_TRY(ident, core::text_member((*f)[0], "ident", true));
    LS_TRY(name, core::text_member((*f)[1], "name", false));
    // The PC's person reads the name, and so does the server's log: nothing in it may hide.
    CallerLine::Call call{std::move(*ident), core::readable_name(*name, max_caller_name_chars), {}};
    // A null pointer means the member was missing, and the list then stays empty.
    if (const JsonValue* list = (*f)[2]) {
      LS_TRY(candidates, stream_host::read_candidates(*list));
      call.candidates = std::move(*candidates);
    }
    return CallerLine{std::move(call)};
  }
  if (tag == "open") {
    static constexpr std::array<std::string_view, 1> names{"port"};
    LS_TRY(f, core::object_fields(object, names));
    // The bound makes the cast below lossless: 65535 passes, 65536 is refused.
    LS_TRY(port, core::number_member((*f)[0], "port", 0xFFFF));
    return CallerLine{CallerLine::Open{static_cast<std::uint16_t>(*port)}};
  }
  if (tag == "data") {
    static constexpr std::array<std::string_view, 2> names{"ch", "b64"};
    LS_TRY(f, core::object_fields(object, names));
    LS_TRY(ch, core::number_member((*f)[0], "ch", 0xFFFFFFFF));
    // The text is kept as it came; nothing here checks that it decodes as base64.
    LS_TRY(b64, core::text_member((*f)[1], "b64", true));
    return CallerLine{CallerLine::Data{static_cast<std::uint32_t>(*ch), std::move(*b64)}};
  }
  if (tag == "close") {
    static constexpr std::array<std::string_view, 1> names{"ch"};
    LS_TRY(f, core::object_fields(object, names));
    LS_TRY(ch, core::number_member((*f)[0], "ch", 0xFFFFFFFF));
    return CallerLine{CallerLine::Close{static_cast<std::uint32_t>(*ch)}};
  }
  // An unknown tag is a success, not an error, and its other members go unchecked. Tags compare by
  // exact case, so "Call" ends here too.
  return CallerLine{CallerLine::Other{}};
}

#undef LS_TRY

// The result carries its own quotes, so the format strings here put none around it.
std::string json_text(std::string_view text) {
  std::string out;
  core::append_json_string(out, text, /*short_forms=*/true);
  return out;
}

}  // namespace

core::Result<CallerLine> decode_caller_line(std::string_view line) {
  auto tagged = core::read_tagged_object(line, stream_host::rendezvous_max_depth);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_line(tagged->tag, tagged->object);
}

// Doubled braces are literal ones to fmt. The closing brace is single because it is appended as
// plain text, after the candidates.
std::string caller_answer(bool accept, std::string_view ident, const std::vector<Candidate>& candidates) {
  std::string out = fmt::format(
      "{{\"t\":\"answer\",\"accept\":{},\"ident\":{},\"candidates\":", accept ? "true" : "false", json_text(ident));
  stream_host::append_candidates(out, candidates);
  out += "}\n";
  return out;
}

std::string caller_opened(std::uint32_t ch) { return fmt::format("{{\"t\":\"opened\",\"ch\":{}}}\n", ch); }

// The text is escaped like any other, so a quote or line feed in it cannot end the string or the
// line early.
std::string caller_data(std::uint32_t ch, std::string_view b64) {
  return fmt::format("{{\"t\":\"data\",\"ch\":{},\"b64\":{}}}\n", ch, json_text(b64));
}

std::string caller_close(std::uint32_t ch) { return fmt::format("{{\"t\":\"close\",\"ch\":{}}}\n", ch); }

std::string caller_error(std::string_view why) {
  return fmt::format("{{\"t\":\"error\",\"why\":{}}}\n", json_text(why));
}

}  // namespace larkspool::rendezvous_server
