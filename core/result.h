// Failures as values: every fallible call returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace larkspool::core {

enum class Errc {
  invalid,      // malformed input
  not_found,    // file, key or peer absent
  io,           // the system refused a read, write or call
  unavailable,  // the facility does not exist here
  timeout,
  cancelled,
  refused,    // the peer said no
  link_lost,  // a connection ended
  crypto,     // a key, seal or cipher failed
  exists,     // already there / in use
};

// detail is for the log, never parsed.
struct Error {
  Errc code;
  std::string detail;
  std::vector<std::string> causes;  // outermost first, each a line of its own when logged
};

// detail, then "Caused by:" and the causes, as the restart log shows an error.
std::string describe_error(const Error& error);

// std::expected that cannot be dropped unread: ignoring one is a warning, and the build makes it an
// error. Where dropping is right, say so with (void).
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  constexpr Expected(std::expected<T, E> plain) : std::expected<T, E>(std::move(plain)) {}

  // Without this, std::expected's value comparison takes the other side for a T and recurses.
  friend constexpr bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const std::expected<T, E>&>(a) == static_cast<const std::expected<T, E>&>(b);
  }
};

template <class T>
using Result = Expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string detail) {
  return std::unexpected(Error{code, std::move(detail)});
}

// Turns errno (as left by the failing call) into an Error.
std::unexpected<Error> fail_errno(Errc code, std::string what);

}  // namespace larkspool::core
