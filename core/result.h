// Failures as values: every fallible call returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace larkspool::core {

enum class Errc {
  invalid,       // malformed input
  not_found,     // file, key or peer absent
  io,            // the system refused a read, write or call
  unavailable,   // the facility does not exist here
  timeout,
  cancelled,
  refused,       // the peer said no
  link_lost,     // a connection ended
  crypto,        // a key, seal or cipher failed
  exists,        // already there / in use
};

// detail is for the log, never parsed.
struct Error {
  Errc code;
  std::string detail;
  std::vector<std::string> causes;  // outermost first, each a line of its own when logged
};

// detail, then "Caused by:" and the causes, as the restart log shows an error.
std::string describe_error(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string detail) {
  return std::unexpected(Error{code, std::move(detail)});
}

// Turns errno (as left by the failing call) into an Error.
std::unexpected<Error> fail_errno(Errc code, std::string what);

}  // namespace larkspool::core
