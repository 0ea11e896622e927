// The lines a caller (a phone away from home) speaks with the rendezvous server: the same framing
// as the hosts' (one compact JSON object per line, tagged by "t"), its own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "rendezvous-lines/rendezvous_message.h"

namespace larkspool::rendezvous_server {

using stream_host::Candidate;

struct CallerLine {
  struct Call {
    std::string ident;  // the PC's identity tag
    std::string name;
    std::vector<Candidate> candidates;
    bool operator==(const Call&) const = default;
  };
  struct Open {
    std::uint16_t port = 0;
    bool operator==(const Open&) const = default;
  };
  struct Data {
    std::uint32_t ch = 0;
    std::string b64;
    bool operator==(const Data&) const = default;
  };
  struct Close {
    std::uint32_t ch = 0;
    bool operator==(const Close&) const = default;
  };
  // "beat" or a tag the server does not know: nothing to do.
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<Call, Open, Data, Close, Other> value;
  bool operator==(const CallerLine&) const = default;
};

// A call's name as the server keeps it: readable (core/text/readable_name.h), cut to this many
// characters.
constexpr std::size_t max_caller_name_chars = 64;

// One line without its LF, by the hosts' rules: one object, "t" once and a text, listed members
// of their types (a missing `name` or `candidates` is empty), unknown members ignored.
core::Result<CallerLine> decode_caller_line(std::string_view line);

// Server → caller, LF included.
std::string caller_answer(bool accept, std::string_view ident, const std::vector<Candidate>& candidates);
std::string caller_opened(std::uint32_t ch);
std::string caller_data(std::uint32_t ch, std::string_view b64);
std::string caller_close(std::uint32_t ch);
std::string caller_error(std::string_view why);

}  // namespace larkspool::rendezvous_server
