// Failures as values: every fallible call returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>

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
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string detail) {
  return std::unexpected(Error{code, std::move(detail)});
}

// Turns errno (as left by the failing call) into an Error.
std::unexpected<Error> fail_errno(Errc code, std::string what);

}  // namespace larkspool::core
